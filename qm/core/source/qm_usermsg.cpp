// The user-message ring and the core's alerts.
#include "qm_usermsg.h"

#include <cstring>

#include "qm_ioc.h"

// Keeps numbered messages in a ring inside a memory region and tells the host about new messages,
// state changes and faults. Initialize adopts a ring whose stored header is valid or writes a
// fresh one, and must succeed before Store keeps anything. Store fills the slot for the next
// number and advances the counters, while GetMessageBuffer hands messages out by number. The ring
// is used in place when the region is CPU memory; otherwise entry and counters are built locally
// and copied over. The posting functions store first and alert afterwards, so the message is there
// when the host reacts.
QM_Message QM_GlobalUserMsg;

namespace {

constexpr uint32_t kEntryBytes = sizeof(QM_MessageElement_LE);

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The first test after the magic that a stored header fails, or 0 when it is valid.
uint16_t HeaderFault(const QM_MessageHeader_LE& h, uint32_t regionSize, uint32_t max) {
    if (h.Version != QM_MESSAGE_VERSION) return QM_MSG_VERSION_MISMATCH;
    // Compared with the region as it is now, so a ring written for another region size is
    // rejected. The tests run in order, and only the first failure is reported.
    if (h.Size != regionSize - QM_MESSAGE_SIZE_RESERVE) return QM_MSG_SIZE_MISMATCH;
    if (h.Max != max) return QM_MSG_MAX_MISMATCH;
    if (h.Counters.First > max) return QM_MSG_PUT_CORRUPTED;
    return 0;
}

}  // namespace

QM_MessageElement_LE* QM_Message::Slot(uint32_t index) const {
    // In 64 bits, so that the slots stay consecutive across the 2^32 wrap of the index.
    const uint64_t slot = (static_cast<uint64_t>(index) + pCounters->First) % Max;
    return reinterpret_cast<QM_MessageElement_LE*>(pRegion + QM_MESSAGE_HEADER_BYTES + slot * kEntryBytes);
}

uint32_t QM_Message::Oldest() const {
    const QM_MessageCounters& c = *pCounters;
    // Number 1 is the oldest until more than Max messages have been stored. With Max 100, Put 101
    // still gives 1, while Put 150 gives 50, leaving 50 to 149 readable.
    return (c.Put > Max || c.Wrapped != 0) ? c.Put - Max : 1;
}

void QM_Message::Initialize(void* region, uint32_t RegionSize, uint16_t regionMemoryId,
                            uint32_t direct) {
    QM_Init* init = QM_pInitStruct;
    // Cleared first, so that a rejected region leaves Store and GetMessageBuffer with nothing to
    // do. The size test also ensures Max is at least 1, which the modulo in Slot depends on.
    pRegion = nullptr;
    // A region without room for one slot holds no ring; posting then stores nothing.
    if (region == nullptr || RegionSize < QM_MESSAGE_MAX_RESERVE + kEntryBytes) return;
    pRegion = static_cast<uint8_t*>(region);
    RegionMemoryId = regionMemoryId;
    GlobalMemoryId = init->GlobalMemoryId;
    Direct = direct;
    Max = (RegionSize - QM_MESSAGE_MAX_RESERVE) / kEntryBytes;

    uint8_t image[QM_MESSAGE_FRESH_BYTES];
    init->pMidMemCopy(Address(image), Address(pRegion), init->StackMemoryId, RegionMemoryId,
                      sizeof(image));
    QM_MessageHeader_LE header;
    std::memcpy(&header, image, sizeof(header));

    const bool magic = header.Magic == QM_MESSAGE_MAGIC;
    // A region without the magic counts as new and has no fault to report. One with the magic but
    // a bad field is also rewritten, and the fault is posted as a second message.
    const uint16_t fault = magic ? HeaderFault(header, RegionSize, Max) : 0;
    const bool valid = magic && fault == 0;
    if (!valid) {
        // Two random draws form the generation number. It is returned with each read, so a reader
        // can tell that the ring was rebuilt and its saved index belongs to the old one.
        const uint64_t low = QM_RandomGenerator();
        const uint64_t high = QM_RandomGenerator();
        header.Magic = QM_MESSAGE_MAGIC;
        header.Generation = low | high << 32;
        header.Version = QM_MESSAGE_VERSION;
        header.Size = RegionSize - QM_MESSAGE_SIZE_RESERVE;
        header.Max = Max;
        header.Counters = QM_MessageCounters{0, 0, 1};
        std::memset(image, 0, sizeof(image));
        std::memcpy(image, &header, sizeof(header));
        init->pMidMemCopy(Address(pRegion), Address(image), RegionMemoryId, init->StackMemoryId,
                          sizeof(image));
    }
    Generation = header.Generation;

    if (Direct) {
        // The counters must be set before Slot is called, because Slot reads First through this
        // pointer.
        pCounters = reinterpret_cast<QM_MessageCounters*>(pRegion + offsetof(QM_MessageHeader_LE, Counters));
        pEntry = Slot(pCounters->Put);
    } else {
        LocalCounters = header.Counters;
        pCounters = &LocalCounters;
        pEntry = &LocalEntry;
    }
    SyntheticEntry = QM_MessageElement_LE{};
    SyntheticEntry.MessageID = QM_MSG_ENTRIES_LOST;

    const uint32_t none[8] = {};
    if (valid) {
        Store(QM_MSG_SPACE_FOUND, none);
    } else {
        Store(QM_MSG_SPACE_INITIALIZED, none);
        if (fault != 0) Store(fault, none);
    }
}

void QM_Message::Store(uint16_t MessageID, const uint32_t (&Param)[8]) {
    if (pRegion == nullptr) return;
    QM_MessageCounters& c = *pCounters;
    QM_MessageElement_LE* entry = pEntry;
    // The slot is worked out before Put and First change. In direct mode pEntry already points to
    // it, prepared by the previous call.
    const uint32_t index = c.Put;
    QM_MessageElement_LE* slot = Slot(index);
    entry->MessageID = MessageID;
    entry->Reserved = 0;
    entry->Flags = 0;
    entry->Index = index;
    for (uint32_t i = 0; i < 8; i++) entry->Param[i] = Param[i];

    c.Put += 1;
    // When the number wraps to 0, First is moved so the next message takes the following slot.
    // With Max 100 and First 0, index 4294967295 uses slot 95; First becomes 96, and index 0 then
    // lands in slot 96.
    if (c.Put == 0) {
        c.First = static_cast<uint32_t>(((static_cast<uint64_t>(index) + c.First) % Max + 1) % Max);
        c.Wrapped += 1;
    }

    if (Direct) {
        pEntry = Slot(c.Put);
        return;
    }
    QM_Init* init = QM_pInitStruct;
    // The entry is copied before the counters, so the region's counters do not announce a slot
    // that has yet to be written.
    init->pMidMemCopy(Address(slot), Address(entry), RegionMemoryId, GlobalMemoryId, kEntryBytes);
    init->pMidMemCopy(Address(pRegion + offsetof(QM_MessageHeader_LE, Counters)), Address(&c),
                      RegionMemoryId, GlobalMemoryId, sizeof(QM_MessageCounters));
}

// Returns 1 with a pointer to one entry, not a copy, or 0 when there is none. The caller passes
// the returned next index to the following call. The memory ID is written only when the result is
// 1.
uint32_t QM_Message::GetMessageBuffer(uint32_t StartIndex, uint32_t BufferBytes, void** ppBuffer,
                                      uint32_t* pLength, uint16_t* pMemoryId, uint32_t* pNextIndex,
                                      uint64_t* pGeneration, uint32_t /*OneEntry*/) {
    *pGeneration = Generation;
    *pLength = 0;
    *ppBuffer = nullptr;
    if (pRegion == nullptr) {
        *pNextIndex = StartIndex;
        return 0;
    }
    const uint32_t put = pCounters->Put;
    // No message is returned here; the index is the one the next stored message will get.
    if (StartIndex == 0) {  // a new reader starts at the newest message
        *pNextIndex = put;
        return 0;
    }
    const uint32_t oldest = Oldest();
    // Index 1 stands for the oldest message still held, so a reader starting there gets no
    // lost-entries notice. With Max 100 and Put 151, index 1 becomes 51, whereas index 20 yields
    // the notice and continues at 51.
    const uint32_t s = StartIndex == 1 ? oldest : StartIndex;
    // Too small a buffer does not advance past any message.
    if (BufferBytes < kEntryBytes) {
        *pNextIndex = s;
        return 0;
    }
    if (s < oldest) {  // overwritten: tell the reader and skip ahead
        *ppBuffer = &SyntheticEntry;
        *pLength = kEntryBytes;
        *pMemoryId = GlobalMemoryId;
        *pNextIndex = oldest;
        return 1;
    }
    if (s < put) {
        *ppBuffer = Slot(s);
        *pLength = kEntryBytes;
        *pMemoryId = RegionMemoryId;
        *pNextIndex = s + 1;
        return 1;
    }
    *pNextIndex = s;
    return 0;
}

uint32_t QM_InitUserMessageMemory(QM_MemoryConsumer* consumer) {
    // CPU memory is used directly, any other kind through copies. The result is 0 even if the
    // region was too small.
    QM_GlobalUserMsg.Initialize(consumer->pAddress, consumer->Size, consumer->MemoryId,
                                consumer->Kind == QM_MEMORY_CPU ? 1 : 0);
    return 0;
}

void QM_AddUserMessage(uint32_t CoreState, uint16_t MessageID, uint32_t p1, uint32_t p2,
                       uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                       uint32_t p8) {
    const uint32_t param[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    QM_GlobalUserMsg.Store(MessageID, param);
    QM_Init* init = QM_pInitStruct;
    if (init->pUserMessage) init->pUserMessage(MessageID, p1, p2, p3, p4, p5, p6, p7, p8);
    // Compared before the alert, which updates the stored state. A changed state is reported as a
    // state change only, without the new-message flag.
    QM_AlertFromCore(CoreState == init->CoreState ? QM_ALERT_NEW_MESSAGE : QM_ALERT_STATE_CHANGE,
                     CoreState);
}

void QM_AddUserMessageCC(uint32_t CoreState, uint16_t MessageID, uint32_t p1, uint32_t p2,
                         uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                         uint32_t p8) {
    // This message is only an alert and takes no slot in the ring. CoreState has an effect only in
    // this case, as the combined alert below ignores it.
    if (MessageID == QM_MSG_CONFIG_CHANGED) {
        QM_AlertFromCore(QM_ALERT_CONFIG_CHANGE, CoreState);
        return;
    }
    const uint32_t param[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    QM_GlobalUserMsg.Store(MessageID, param);
    QM_AlertFromCore(QM_ALERT_NEW_MESSAGE_CONFIG_CHANGE, CoreState);
}

void QM_AlertFromCore(uint32_t kind, uint32_t CoreState) {
    QM_Init* init = QM_pInitStruct;
    uint32_t flags;
    switch (kind) {
        case QM_ALERT_STATE_CHANGE:
            flags = 0;
            break;
        case QM_ALERT_NEW_MESSAGE:
            flags = QM_ALARM_NEW_MESSAGE;
            break;
        case QM_ALERT_FATAL:
            flags = QM_ALARM_FATAL;
            break;
        case QM_ALERT_NEW_MESSAGE_CONFIG_CHANGE:
            flags = QM_ALARM_NEW_MESSAGE | QM_ALARM_CONFIG_CHANGE;
            break;
        case QM_ALERT_CONFIG_CHANGE:
            flags = QM_ALARM_CONFIG_CHANGE;
            break;
        default:
            // The fatal kind has its own case above, so this nested call goes no deeper.
            QM_AssertAlert();
            return;
    }
    if (kind == QM_ALERT_STATE_CHANGE || kind == QM_ALERT_CONFIG_CHANGE) {
        if (CoreState > QM_CORE_STATE_MAX) {
            QM_AssertAlert();
            return;
        }
        // State flags are raised only on a change, and only for the running state and state 3.
        // Other states are recorded without a flag, so a plain state change to one of them raises
        // no alarm.
        if (CoreState != init->CoreState) {
            if (CoreState == QM_CORE_STATE_RUNNING) flags |= QM_ALARM_STATE_RUNNING;
            if (CoreState == 3) flags |= QM_ALARM_STATE_3;
        }
        init->CoreState = CoreState;
    }
    // Until configuration changes have started, or without a callback, the flags are dropped and
    // not kept for later. The new state has been stored by then.
    if (flags != 0 && QM_ConfigChangeStarted != 0 && init->pMidAlarm) init->pMidAlarm(flags, 0);
}

// The state passed here is not applied, since a fatal alert leaves the stored state as it is.
void QM_AssertAlert() { QM_AlertFromCore(QM_ALERT_FATAL, QM_CORE_STATE_STOPPED); }
