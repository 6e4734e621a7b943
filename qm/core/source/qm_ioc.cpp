// Control-block pool, callback-ready queue and fan-in.
#include "qm_ioc.h"

#include <cstring>

// Carves one memory region into equal control blocks kept on a stack of free pointers, and runs
// block callbacks through a linked ready queue. QM_ScheduleCallback appends a block, and
// QM_DrainCallbackQueue runs callbacks from the head until the queue is empty, with QM_CoreActive
// keeping a nested drain from starting. An outside completion enters the same queue through
// QM_DoCallback, and child blocks report to a parent that continues once the last of them is done.
QM_Ioc* pCallbackReadyQueueHead;
QM_Ioc* pCallbackReadyQueueTail;
uint32_t QM_CoreActive;

ptr32<QM_CoreIoc>* QM_ppFreeIocStack;
uint32_t QM_FreeIocCount;
uint32_t QM_MaxFreeIocCount;
uint32_t QM_ReservedSizeofEachIoc;
uint32_t QM_BusIocActiveLimit;
QM_CoreIoc* QM_pCommitErrorIoc;

namespace {
constexpr uint32_t kReservedIocLimit = 256;
constexpr uint32_t kBusIocActiveDivisor = 8;
}  // namespace

uint32_t QM_InitIOCPoolMemory(QM_MemoryConsumer* consumer, uint32_t eachIoc) {
    uint8_t* region = static_cast<uint8_t*>(consumer->pAddress.get());
    QM_pInitStruct->pMidMemClear(QM_PtrToU32(region), QM_CpuMemoryId, consumer->Size);

    // Each block costs eachIoc bytes plus a 4-byte stack slot, and the slots lie in front of the
    // blocks: 10000 bytes with eachIoc 996 give n = 10, and the first block starts at offset 40.
    const uint32_t n = consumer->Size / (eachIoc + 4);
    QM_ppFreeIocStack = reinterpret_cast<ptr32<QM_CoreIoc>*>(region);
    QM_FreeIocCount = 0;
    QM_MaxFreeIocCount = n;
    QM_ReservedSizeofEachIoc = eachIoc;

    uint8_t* entries = region + static_cast<size_t>(n) * 4;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t* entry = entries + static_cast<size_t>(i) * eachIoc;
        auto* block = reinterpret_cast<QM_CoreIoc*>(entry);
        block->IocCookie = QM_IOC_COOKIE;
        block->pDevicePrivate = entry + sizeof(QM_CoreIoc);
        block->IocType = QM_CORE_IOC_TYPE;
        block->InUse = 1;
        const uint32_t marker = QM_CORE_IOC_END_MARKER;
        std::memcpy(entry + eachIoc - sizeof(marker), &marker, sizeof(marker));
        QM_FreeIoc(block);
    }

    // A pool too small for the fixed takers gives what it has rather than popping an
    // empty stack (start-up sizing never plans fewer than 512 blocks).
    uint32_t taken = 0;
    if (QM_FreeIocCount > 0) QM_pCommitErrorIoc = QM_GetIocNonBlocking(nullptr);
    for (uint32_t i = 0; i < QM_SPLIT_IOC_COUNT && QM_FreeIocCount > 0; i++, taken++)
        QM_FreeIocSplit(QM_GetIocNonBlocking(nullptr));

    QM_MaxFreeIocCount -= taken;
    QM_ReservedIocLimit = kReservedIocLimit;
    QM_BusIocActiveLimit = (n - taken) / kBusIocActiveDivisor;
    return 0;
}

void QM_ScheduleCallback(QM_Ioc* block) {
    if (pCallbackReadyQueueHead == nullptr)
        pCallbackReadyQueueHead = block;
    else
        pCallbackReadyQueueTail->pBlockedDownLink = block;
    // The tail's own link is left as it is: the end is recognised by head == tail.
    pCallbackReadyQueueTail = block;
}

// Needs a non-empty queue. The head is unlinked before its callback runs, because the callback may
// schedule the same block again and so change its link.
void QM_ActivateCallback() {
    QM_Ioc* head = pCallbackReadyQueueHead;
    if (head == pCallbackReadyQueueTail)
        pCallbackReadyQueueHead = nullptr;
    else
        pCallbackReadyQueueHead = head->pBlockedDownLink;
    head->pCallback(head);
}

void QM_DrainCallbackQueue() {
    if (pCallbackReadyQueueHead == nullptr || QM_CoreActive != 0) return;
    do {
        QM_CoreActive += 1;
        QM_ActivateCallback();
        QM_CoreActive -= 1;
    } while (pCallbackReadyQueueHead != nullptr && QM_CoreActive == 0);
}

// There is room for one saved callback: a second call before QM_DoCallback has run would save
// QM_DoCallback itself and lose the real one.
void QM_PrepareForExternalCall(QM_CoreIoc* block) {
    block->pExternalCallback = block->pCallback;
    block->pCallback = QM_DoCallback;
}

void QM_DoCallback(QM_Ioc* block) {
    auto* core = static_cast<QM_CoreIoc*>(block);
    core->pCallback = core->pExternalCallback;
    QM_ScheduleCallback(core);
    QM_DrainCallbackQueue();
}

void QM_ChildCompletedIoCallback(QM_Ioc* child) {
    auto* c = static_cast<QM_CoreIoc*>(child);
    auto* parent = static_cast<QM_CoreIoc*>(c->pParentIoc.get());
    if (parent->ReturnStatus == QM_STS_SUCCESS && c->ReturnStatus != QM_STS_SUCCESS)
        parent->ReturnStatus = c->ReturnStatus;
    parent->ChildDoneCount += 1;
    // The parent's callback runs directly, not through the queue, so ChildCount must be final
    // before the first child completes.
    if (parent->ChildDoneCount == parent->ChildCount) parent->pCallback(parent);
}
