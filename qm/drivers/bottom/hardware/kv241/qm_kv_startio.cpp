// The KV chips' start of one request (ring, programmed I/O or the drive queue), the
// completion of a ring command with its retries, and the emptying of a port's ring.
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_hw_os.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_usermsg.h"

uint32_t QM_KV_MaxOutstandingQueueLength = 30;
uint32_t QM_KV_MaxTestQueueLength;
uint32_t QM_HW_IoRetries;
uint32_t QM_HW_FirstIoStarted;

namespace {

constexpr uint32_t kMaxIssues = 3;  // a command is given to the hardware at most this often
constexpr uint32_t kDirectionMask = QM_IOC_READ | QM_IOC_WRITE;
// Sectors one READ/WRITE DMA command carries (a count field of 0 stands for the most).
constexpr uint32_t kCommandSectors48 = 65536;
constexpr uint32_t kCommandSectors28 = 256;
constexpr uint64_t kLba28End = 1ull << 28;

// True when the request reaches past the drive's end, or past what the 28-bit form
// addresses: such a request would land somewhere else on the disk.
bool OutOfRange(const QM_Ioc* block, uint64_t capacity, bool lba48) {
    const uint64_t start = block->SectorStart;
    const uint64_t end = start + block->SectorCount;
    if (end < start || end > capacity) return true;
    return !lba48 && end > kLba28End;
}

uint32_t Complete(QM_Ioc* block, uint32_t status) {
    block->ReturnStatus = status;
    block->pCallback(block);
    return status;
}

void PostBlockNumber(const QM_Ioc* block) {
    if (QM_pInitStruct == nullptr) return;
    QM_AddUserMessage(QM_pInitStruct->CoreState, QM_MSG_BLOCK_NUMBER, static_cast<uint32_t>(block->SectorStart),
                      static_cast<uint32_t>(block->SectorStart >> 32));
}

// Hands a command entry back: free marker, in-use bit cleared, onto the free stack while it
// has room.
void ReleaseEntry(QM_KV_CommandArea& area, _QM_COMMAND_QUEUE_* entry) {
    entry->Flags &= static_cast<uint8_t>(~(QM_KV_ENTRY_IN_USE | QM_KV_ENTRY_TIMED_OUT));
    entry->pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
    if (area.FreeCount < QM_KV_FREE_STACK_SLOTS) area.FreeStack[area.FreeCount++] = entry;
}

void CountDone(QM_KV_AdapterHandle* h, uint32_t port) {
    if (h->InFlight != 0) h->InFlight--;
    if (h->PortInFlight[port] != 0) h->PortInFlight[port]--;
}

void EnablePortInterrupts(QM_KV_AdapterHandle* h) {
    if (h->Ops.PortEnableInterrupts)
        h->Ops.PortEnableInterrupts(h, QM_HW_ALL_PORTS);
    else
        QM_HW_KV_EnableInterrupts(h, QM_HW_ALL_PORTS);
}

}  // namespace

uint32_t QM_HW_KV_StartIo(void* adapterArea, QM_KV_Port* portRecord, QM_Ioc* block) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    const uint32_t port = portRecord != nullptr ? portRecord->PortIndex : QM_KV_MAX_PORTS;
    if (port >= h->PortCount || port >= QM_KV_MAX_PORTS) return Complete(block, QM_STS_DEVICE_NOT_FOUND);
    // The counter holds the issues so far: refuse the one that would exceed the limit.
    if (h->PortState[port] <= QM_DEVICE_NEW_DRIVE || block->RetryCount >= kMaxIssues)
        return Complete(block, QM_STS_IO_ERROR);

    const bool lba48 = (h->PortRecords[port].IoFlags & QM_KV_IO_48BIT) != 0;
    if (OutOfRange(block, h->Ports[port].Capacity, lba48)) return Complete(block, QM_STS_OUT_OF_BOUNDS);
    block->ReturnStatus = QM_STS_SUCCESS;

    if (QM_HW_OS_UsePio == 1) {
        const uint32_t ok = QM_StartPIO(QM_KV_OsAdapter(h), block, h, port, QM_HW_KV_StartPIO);
        return Complete(block, ok ? QM_STS_SUCCESS : QM_STS_IO_ERROR);
    }

    QM_QueueIOListStruct* queue = &h->Queues[port];
    queue->StartCount++;
    const QM_KV_Port& p = h->Ports[port];
    const uint32_t pi = p.ActualQPI % QM_KV_RING_SLOTS;
    const uint32_t ci = p.StartedQPI % QM_KV_RING_SLOTS;
    const bool full = (pi + 1) % QM_KV_RING_SLOTS == ci;
    const uint32_t inFlight = pi >= ci ? pi - ci : pi + QM_KV_RING_SLOTS - ci;
    QM_KV_CommandArea& area = h->Commands[port];
    if (inFlight >= QM_KV_MaxOutstandingQueueLength || full || h->PortState[port] != QM_DEVICE_READY ||
        area.FreeCount == 0) {
        QM_QueueIo(queue, block);
        return QM_STS_SUCCESS;
    }

    _QM_COMMAND_QUEUE_* entry = area.FreeStack[--area.FreeCount];
    entry->Flags |= QM_KV_ENTRY_IN_USE;
    entry->pIoc = block;
    void* os = QM_KV_OsAdapter(h);
    // A request longer than one command carries, or than one PRD table describes, is
    // issued as several commands in order, each starting where the last one ended.
    if (block->lp.TotalSectorCountLeft == 0) QM_KV_StartTransfer(block);
    const uint32_t limit = lba48 ? kCommandSectors48 : kCommandSectors28;
    const uint32_t left = block->lp.TotalSectorCountLeft;
    const uint32_t sectors = QM_KV_BuildCommandPrd(os, block, entry, left < limit ? left : limit);
    if (sectors == 0) {
        QM_HW_CMN_UnmapPhysicalAddress(os, block, entry, entry->PrdCount);
        ReleaseEntry(area, entry);
        return Complete(block, QM_STS_IO_ERROR);
    }
    block->lp.RequestSectorCount = sectors;
    const uint16_t count = static_cast<uint16_t>(sectors == limit ? 0 : sectors);

    if (!QM_HW_FirstIoStarted) {
        QM_HW_FirstIoStarted = 1;
        EnablePortInterrupts(h);
    }

    QM_HW_IocChipWords* chip = QM_HW_ChipWords(block);
    chip->pAdapter = h;
    chip->pEntry = entry;
    queue->pLastStarted = block;
    block->RetryCount++;
    h->InFlight++;
    h->PortInFlight[port]++;
    if (inFlight > QM_KV_MaxTestQueueLength) QM_KV_MaxTestQueueLength = inFlight;
    entry->TimeoutStamp = 0;
    block->ReturnStatus = QM_STS_DEVICE_IS_BUSY;
    // A refused post leaves the command in its entry; the port recovery retries it.
    const uint64_t sector = block->lp.SectorStart;  // packed: passed through a copy
    if (h->Ops.StartDMAIO(h, entry, port, block->Flags & kDirectionMask, sector, count) != 1)
        h->PortState[port] = QM_DEVICE_RESET_PENDING;
    return QM_STS_DEVICE_IS_BUSY;
}

uint32_t QM_KV_CommandComplete(QM_Ioc* block, QM_KV_Port* portRecord, uint32_t ok) {
    if (block == nullptr || QM_PtrToU32(block) == QM_KV_FREE_ENTRY_MARKER) return 0;
    // Ended already by a time-out or a flush.
    if (block->ReturnStatus == QM_STS_IO_ERROR) return 1;

    QM_HW_IocChipWords* chip = QM_HW_ChipWords(block);
    auto* h = static_cast<QM_KV_AdapterHandle*>(chip->pAdapter.get());
    const uint32_t port = portRecord->PortIndex;
    CountDone(h, port);

    bool again = false;
    if (ok == 1) {
        // The next command of a long request starts with a full set of issues.
        again = QM_KV_NextCommand(block);
        if (again) block->RetryCount = 0;
        block->ReturnStatus = again ? QM_STS_DEVICE_IS_BUSY : QM_STS_SUCCESS;
    } else if (block->RetryCount >= kMaxIssues) {
        const bool read = (block->Flags & QM_IOC_READ) != 0;
        block->ReturnStatus = read ? QM_STS_MEDIA_ERROR : QM_STS_IO_ERROR;
        QM_KV_PostPortMessage(h, read ? QM_MSG_MEDIUM_ERROR : QM_MSG_DEVICE_ERROR, port);
        PostBlockNumber(block);
        // The engine stops at a failed command whether or not it is retried: without a port
        // recovery the commands behind it would wait until they time out.
        if (h->PortState[port] == QM_DEVICE_READY) h->PortState[port] = QM_DEVICE_RESET_PENDING;
    } else {
        h->PortState[port] = QM_DEVICE_RESET_PENDING;
        QM_HW_IoRetries++;
        again = true;
    }

    if (_QM_COMMAND_QUEUE_* entry = chip->pEntry) {
        QM_HW_CMN_UnmapPhysicalAddress(QM_KV_OsAdapter(h), block, entry, QM_KV_PRD_MAX_ENTRIES);
        ReleaseEntry(h->Commands[port], entry);
    }

    if (QM_Ioc* next = QM_NextIo(&h->Queues[port])) QM_HWScheduleCallback(next, QM_HW_CMN_DeviceIOCallback);
    QM_HWScheduleCallback(block, again ? QM_HW_CMN_DeviceIOCallback : block->pCallback.get());
    return 1;
}

void QM_FlushCommandQueue(QM_KV_AdapterHandle* h, uint32_t port, uint32_t mode, uint32_t slots, uint32_t unmapCount) {
    if (port >= QM_KV_MAX_PORTS) return;
    QM_KV_CommandArea& area = h->Commands[port];
    if (slots > QM_KV_COMMAND_ENTRIES) slots = QM_KV_COMMAND_ENTRIES;
    void* os = QM_KV_OsAdapter(h);
    for (uint32_t j = 0; j < slots; j++) {
        _QM_COMMAND_QUEUE_* entry = &area.Entries[j];
        if ((entry->Flags & QM_KV_ENTRY_IN_USE) == 0) continue;
        QM_Ioc* block = entry->pIoc.raw() != QM_KV_FREE_ENTRY_MARKER ? entry->pIoc.get() : nullptr;
        const bool timedOut = (entry->Flags & QM_KV_ENTRY_TIMED_OUT) != 0;
        QM_HW_CMN_UnmapPhysicalAddress(os, block, entry, unmapCount);
        ReleaseEntry(area, entry);
        if (block == nullptr) continue;
        CountDone(h, port);
        if (mode == QM_KV_FLUSH_RETRY) {
            // A command sent back only because another one failed or timed out did not fail
            // itself: its interrupted issue does not count against its retries, or good I/O
            // behind a bad sector would end with an error after three recoveries.
            if (!timedOut && block->RetryCount != 0) block->RetryCount--;
            block->TimeStamp = 0;
            QM_HWScheduleCallback(block, QM_HW_CMN_DeviceIOCallback);
        } else {
            QM_KV_PostPortMessage(h, QM_MSG_DEVICE_ERROR, port);
            block->ReturnStatus = QM_STS_IO_ERROR;
            QM_HWScheduleCallback(block, block->pCallback.get());
        }
    }
}
