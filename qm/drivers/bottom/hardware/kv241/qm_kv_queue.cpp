// The software queue of each port: an elevator over two sector-sorted lists (one being
// served, one taking new requests) plus a list for high-priority requests, linked through
// the lower private area of the control blocks.
#include "qm_hw_deviceio.h"
#include "qm_kv.h"
#include "qm_performio.h"

// When zero, requests go to list 0 in arrival order and are taken from its head; the high-priority
// flag and sector numbers are ignored.
uint32_t QM_SortQueueEnable = 1;
// Backlog limit that splits the lists: with 12, the request arriving when 13 already wait in the
// active list is sent to the other one.
uint32_t QM_MaxIoQueueDepth = 12;
// Bounds waiting by start count: whenever StartCount is a multiple of this value, ChooseList
// requests a role switch. Zero turns that off.
uint32_t QM_MaxIoQueueLatency = 32;

uint32_t QM_TotalQueueIo;
// Largest length reached by any single list, updated in sorted mode only.
uint32_t QM_MaxQueueIo;
uint32_t QM_SwitchList;
uint32_t QM_QueueEmpty;
uint32_t QM_QueueLast;
uint32_t QM_QueueFirst;
uint32_t QM_QueueMiddle;
uint32_t QM_QueueSearchTotal;
uint32_t QM_QueueSearchDepth;

namespace {

QM_Ioc* Next(QM_Ioc* b) { return QM_HW_CommonWords(b)->pQueueNext; }
QM_Ioc* Prev(QM_Ioc* b) { return QM_HW_CommonWords(b)->pQueuePrev; }
void SetNext(QM_Ioc* b, QM_Ioc* n) { QM_HW_CommonWords(b)->pQueueNext = n; }
void SetPrev(QM_Ioc* b, QM_Ioc* p) { QM_HW_CommonWords(b)->pQueuePrev = p; }
void ClearLinks(QM_Ioc* b) {
    SetNext(b, nullptr);
    SetPrev(b, nullptr);
}

uint32_t Other(uint32_t list) { return list == 0 ? 1 : 0; }

// Returns a reference so that callers can move the cursor in place. Lists 0 and 1 share
// pNextStartIoc, which belongs to whichever of them is active.
ptr32<QM_Ioc>& Cursor(QM_QueueIOListStruct* q, uint32_t list) {
    return list == QM_QUEUE_HIGH_PRIORITY ? q->pHighPriorityNextStartIoc : q->pNextStartIoc;
}

// Chooses the list a normal request goes to, switching roles where the rules ask for it.
uint32_t ChooseList(QM_QueueIOListStruct* q) {
    uint32_t list = q->InsertList;
    if (QM_MaxIoQueueLatency != 0 && q->StartCount % QM_MaxIoQueueLatency == 0) q->SwitchPending = 1;
    if (list != q->ActiveList) {
        // Roles may only swap once the active list has drained, since both normal lists share one
        // cursor. The filled list then becomes active, its head becomes the cursor, and the new
        // request goes to the emptied list.
        if ((q->Count[list] > QM_MaxIoQueueDepth || q->SwitchPending == 1) && q->Count[q->ActiveList] == 0) {
            if (q->Count[list] != 0) {
                const uint32_t oldActive = q->ActiveList;
                q->ActiveList = list;
                q->InsertList = oldActive;
                q->SwitchPending = 0;
                q->pNextStartIoc = q->Head[list];
                QM_SwitchList++;
                list = q->InsertList;
            } else {
                q->SwitchPending = 0;
            }
        }
    } else if (q->Count[list] > QM_MaxIoQueueDepth) {
        q->InsertList = Other(list);
        QM_SwitchList++;
        list = q->InsertList;
    }
    return list;
}

// Moves the list's cursor back to a block that landed between the last issued block and
// the cursor, so that the sweep does not pass it by.
void AdjustElevator(QM_QueueIOListStruct* q, uint32_t list, QM_Ioc* block, uint32_t line) {
    QM_Ioc* last = q->pLastStarted;
    const bool high = list == QM_QUEUE_HIGH_PRIORITY;
    // The inactive list has no sweep in progress, so its insertions must leave the shared cursor
    // alone.
    if (!high && list != q->ActiveList) return;
    if (last == nullptr) return;
    // A normal request started last says nothing about how far the high-priority sweep has come.
    if (high && (last->Flags & QM_IOC_HIGH_PRIORITY) == 0) return;
    ptr32<QM_Ioc>& cursor = Cursor(q, list);
    if (!cursor) {
        QM_CorePrintf(high ? "%d - pHighPriorityNextStartIoc == 0\n" : "%d - pNextStartIoc == 0\n", line);
        QM_PrintTraceBuffer();
        cursor = block;
        return;
    }
    // With 100 started last and the cursor at 300, a new block at 200 becomes the cursor. One at
    // 50 lies behind the sweep and leaves it unchanged.
    if (last->SectorStart < block->SectorStart && block->SectorStart < cursor->SectorStart) cursor = block;
}

}  // namespace

// ---- list primitives --------------------------------------------------------------------------------

void QM_InsertBeforeList(QM_QueueIOListStruct* q, uint32_t list, QM_Ioc* position, QM_Ioc* block) {
    QM_Ioc* prev = Prev(position);
    SetPrev(block, prev);
    SetNext(block, position);
    SetPrev(position, block);
    if (prev != nullptr)
        SetNext(prev, block);
    else
        q->Head[list] = block;
}

void QM_InsertAfterList(QM_QueueIOListStruct* q, uint32_t list, QM_Ioc* position, QM_Ioc* block) {
    QM_Ioc* next = Next(position);
    SetNext(block, next);
    SetPrev(block, position);
    SetNext(position, block);
    if (next != nullptr)
        SetPrev(next, block);
    else
        q->Tail[list] = block;
}

void QM_InsertLast(QM_QueueIOListStruct* q, uint32_t list, QM_Ioc* block) {
    if (!q->Tail[list]) {
        ClearLinks(block);
        q->Head[list] = q->Tail[list] = block;
        return;
    }
    QM_InsertAfterList(q, list, q->Tail[list], block);
}

// The block's own links are cleared, so a caller that needs its successor must read it first. A
// cursor still pointing at the block is not corrected here.
void QM_RemoveFromList(QM_QueueIOListStruct* q, uint32_t list, QM_Ioc* block) {
    QM_Ioc* prev = Prev(block);
    QM_Ioc* next = Next(block);
    if (prev != nullptr) SetNext(prev, next);
    if (next != nullptr) SetPrev(next, prev);
    if (q->Head[list] == block) q->Head[list] = next;
    if (q->Tail[list] == block) q->Tail[list] = prev;
    ClearLinks(block);
}

// Drops the list heads without completing any block, so the lists must already be empty. Counts,
// SwitchPending and the high-priority cursor are left as they are.
void QM_ResetQueueList(QM_QueueIOListStruct* q) {
    for (uint32_t l = 0; l < QM_QUEUE_LISTS; l++) q->Head[l] = q->Tail[l] = nullptr;
    q->pNextStartIoc = nullptr;
    q->ActiveList = q->InsertList = 0;
}

// Makes the insert list active once the old active list is empty. A long backlog or a pending
// switch gives the drained list the insert role; otherwise both roles share one list and new
// requests join the running sweep. The caller has to set the cursor.
void QM_SwitchQueueList(QM_QueueIOListStruct* q) {
    if (q->InsertList == q->ActiveList || q->Count[q->ActiveList] != 0) return;
    const uint32_t former = q->InsertList;
    if (q->Count[former] == 0) {
        QM_ResetQueueList(q);
    } else if (q->Count[former] > QM_MaxIoQueueDepth || q->SwitchPending) {
        q->InsertList = q->ActiveList;
        q->SwitchPending = 0;
        QM_SwitchList++;
    }
    q->ActiveList = former;
}

// ---- queue and take ---------------------------------------------------------------------------------------

void QM_QueueIo(QM_QueueIOListStruct* q, QM_Ioc* block) {
    QM_TotalQueueIo++;
    if (QM_SortQueueEnable == 0) {
        if (q->Count[0] == 0 || !q->Tail[0]) {
            ClearLinks(block);
            q->Head[0] = q->Tail[0] = q->pNextStartIoc = block;
        } else {
            QM_InsertLast(q, 0, block);
        }
        q->Count[0]++;
        return;
    }

    // High-priority requests bypass ChooseList, so they never trigger a role switch.
    const uint32_t list = (block->Flags & QM_IOC_HIGH_PRIORITY) ? QM_QUEUE_HIGH_PRIORITY : ChooseList(q);
    ClearLinks(block);
    if (++q->Count[list] > QM_MaxQueueIo) QM_MaxQueueIo = q->Count[list];

    QM_Ioc* head = q->Head[list];
    QM_Ioc* tail = q->Tail[list];
    if (head == nullptr) {
        QM_QueueEmpty++;
        q->Head[list] = q->Tail[list] = block;
        if (list == QM_QUEUE_HIGH_PRIORITY) q->pHighPriorityNextStartIoc = block;
        if (list == q->ActiveList) q->pNextStartIoc = block;
        return;
    }
    const uint64_t sector = block->SectorStart;
    // Equality counts as last, and the search below also stops at an equal sector, so requests for
    // the same sector keep their arrival order.
    if (sector >= tail->SectorStart) {
        QM_QueueLast++;
        QM_InsertAfterList(q, list, tail, block);
        return;
    }
    if (sector < head->SectorStart) {
        QM_QueueFirst++;
        QM_InsertBeforeList(q, list, head, block);
        AdjustElevator(q, list, block, __LINE__);
        return;
    }
    // Sequential streams land at the tail: search backwards from there.
    QM_QueueMiddle++;
    // The tail is already known to lie above the sector. With 100, 200, 300, 400 queued, inserting
    // 150 passes 300 and 200, stops at 100 and adds 3 to the search total.
    QM_Ioc* at = Prev(tail);
    uint32_t steps = 0;
    while (at != nullptr && at->SectorStart > sector && steps < q->Count[list]) {
        at = Prev(at);
        steps++;
    }
    QM_QueueSearchTotal += steps + 1;
    QM_QueueSearchDepth = QM_QueueSearchTotal / QM_QueueMiddle;
    if (at == nullptr) at = head;  // unreachable while the list is sorted: the head is not above it
    QM_InsertAfterList(q, list, at, block);
    AdjustElevator(q, list, block, __LINE__);
}

// Takes one request, high priority first. With 100, 150, 200, 300 queued and the cursor at 200,
// successive calls return 200, 300, 150, 100.
QM_Ioc* QM_NextIo(QM_QueueIOListStruct* q) {
    if (QM_SortQueueEnable == 0) {
        QM_Ioc* head = q->Head[0];
        if (head == nullptr) return nullptr;
        q->Count[0]--;
        QM_RemoveFromList(q, 0, head);
        if (!q->Head[0]) q->pNextStartIoc = nullptr;
        return head;
    }

    uint32_t served = q->pHighPriorityNextStartIoc ? QM_QUEUE_HIGH_PRIORITY : q->ActiveList;
    QM_Ioc* candidate = Cursor(q, served);
    bool searched = false;
    uint32_t insertAfterSearch = 0;
    // Neither sweep has a cursor, so start from the active list's head, switching lists first if
    // the active one is empty.
    if (candidate == nullptr) {
        searched = true;
        candidate = q->Head[q->ActiveList];
        if (candidate == nullptr) {
            if (q->InsertList != q->ActiveList) {
                QM_SwitchQueueList(q);
                candidate = q->Head[q->ActiveList];
            } else {
                QM_ResetQueueList(q);
            }
        }
        insertAfterSearch = q->InsertList;
        if (candidate == nullptr) return nullptr;
        // The switch above may have changed ActiveList, so it is read again before the cursor and
        // count are updated.
        served = q->ActiveList;
    }

    ptr32<QM_Ioc>& cursor = Cursor(q, served);
    // Must precede the removal, which clears the candidate's links.
    cursor = Next(candidate);
    const bool wasTail = q->Tail[served] == candidate;
    QM_RemoveFromList(q, served, candidate);
    q->Count[served]--;
    // At the top of a sweep the list is served downwards from its new tail.
    if (wasTail && !cursor) cursor = q->Tail[served];

    if (q->Count[served] == 0) {
        q->Head[served] = q->Tail[served] = nullptr;
        cursor = nullptr;
        if (served != QM_QUEUE_HIGH_PRIORITY) {
            // If list 0 drains through its cursor, k equals ActiveList and no switch happens here;
            // the next call finds no cursor and switches in its search. List 1 draining that way
            // switches at once.
            const uint32_t k = searched ? insertAfterSearch : 0;
            if (k != q->ActiveList) {
                QM_SwitchQueueList(q);
                q->pNextStartIoc = q->Head[q->ActiveList];
            }
        }
    }
    return candidate;
}

// ---- flush and restart ----------------------------------------------------------------------------------

void QM_FlushQueueList(QM_QueueIOListStruct* q) {
    for (uint32_t list = 0; list < QM_QUEUE_LISTS; list++) {
        while (QM_Ioc* block = q->Head[list]) {
            // Unlinking before the callback is scheduled means the queue no longer refers to a
            // block it has handed over.
            QM_RemoveFromList(q, list, block);
            block->ReturnStatus = QM_STS_IO_ERROR;
            QM_HWScheduleCallback(block, block->pCallback);
        }
        q->Count[list] = 0;
    }
    QM_ResetQueueList(q);
    // QM_ResetQueueList clears only the normal cursor, and a stale one here would make QM_NextIo
    // return a flushed block.
    q->pHighPriorityNextStartIoc = nullptr;
    q->SwitchPending = 0;
}

void QM_RestartQueueList(QM_QueueIOListStruct* q) {
    QM_Ioc* block = QM_NextIo(q);
    if (block != nullptr) QM_HWScheduleCallback(block, QM_HW_CMN_DeviceIOCallback);
}

void QM_CheckQueueList(QM_KV_AdapterHandle* adapter) {
    if (adapter->InFlight != 0) return;
    for (uint32_t port = 0; port < adapter->PortCount && port < QM_KV_MAX_PORTS; port++) {
        QM_QueueIOListStruct* q = &adapter->Queues[port];
        // Counted before restarting, because QM_NextIo changes the counts. Five active requests
        // and one high-priority request give two restarts, each taking whatever QM_NextIo picks.
        uint32_t lists = 0;
        for (uint32_t list = 0; list < QM_QUEUE_LISTS; list++)
            if (q->Count[list] != 0) lists++;
        for (uint32_t i = 0; i < lists; i++) QM_RestartQueueList(q);
    }
}
