/*
 * Drives reads and writes of cached sectors straight through the core's cache, with no host
 * request in front. A request starts in Start, which takes a block, files its callbacks in
 * pending_ and asks for the cache lock. Locked then either shows the line to a reader or gathers
 * buffers for a writer, and Buffered fills those with a sector pattern and marks them dirty.
 * Finish closes each path: it gives up the lock, frees the block and calls the user's callback.
 */
#include "zd/cache_driver.h"

#include <cstring>

#include "qm_config.h"
#include "qm_ioc.h"
#include "zd/shadow.h"

namespace zd::test {

// The core calls back with nothing but the block, so the static callbacks reach their driver
// through this pointer. The driver constructed last is the one they use.
CacheDriver* CacheDriver::current_ = nullptr;

namespace {

// A buffer holds 32 sectors and the result wraps after four: sector 70 gives 2, sector 130 gives
// 0.
uint32_t FirstBuffer(const QM_CoreIoc* b) { return (static_cast<uint32_t>(b->LogicalSector) >> 5) & 3; }
// Counts the buffers touched, not the sectors over 32: four sectors from offset 30 give 65 / 32 -
// 0 = 2, as they straddle a boundary.
uint32_t BufferCount(const QM_CoreIoc* b) {
    const uint32_t offset = static_cast<uint32_t>(b->LogicalSector) % QM_CACHE_LINE_SECTORS;
    return (offset + b->SectorCount + 31) / 32 - offset / 32;
}

}  // namespace

CacheDriver::CacheDriver() { current_ = this; }
CacheDriver::~CacheDriver() {
    // Leaves the pointer alone if a later driver has taken it over.
    if (current_ == this) current_ = nullptr;
}

// Keeps QM_CoreActive raised while the body runs and drains the callback queue once it is lowered
// again.
void CacheDriver::Enter(const std::function<void()>& body) {
    QM_CoreActive += 1;
    body();
    QM_CoreActive -= 1;
    QM_DrainCallbackQueue();
}

bool CacheDriver::Write(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag, Done done) {
    return Start(slot, sector, count, QM_IOC_WRITE, Pending{true, tag, std::move(done), {}});
}

bool CacheDriver::Read(uint16_t slot, uint64_t sector, uint32_t count, Inspect inspect, Done done) {
    return Start(slot, sector, count, QM_IOC_READ, Pending{false, 0, std::move(done), std::move(inspect)});
}

bool CacheDriver::Start(uint16_t slot, uint64_t sector, uint32_t count, uint32_t flags, Pending p) {
    // False means that nothing was started and done will not be called. True means just that the
    // request was taken; done may already have run by then.
    if (QM_FreeIocCount == 0) return false;
    Enter([&] {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        // Filed before the calls that can end in Finish, which looks the block up with at().
        pending_[b] = std::move(p);
        b->DevHandle.Internal = slot;
        b->LogicalDevHandle.Internal = slot;
        b->SectorStart = b->LogicalSector = sector;
        b->SectorCount = count;
        b->Flags = flags;
        if (QM_SetCacheStrategy(b) == QM_LOGICAL_STATE_OFFLINE) {
            Finish(b, QM_STS_IO_ERROR);
            return;
        }
        b->pCallback = Locked;
        QM_GetCacheLock(b);
    });
    return true;
}

// Runs with the line locked. A read fetches nothing from the drives: inspect sees the line as the
// cache holds it, before Finish gives up the lock.
void CacheDriver::Locked(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    const Pending& p = current_->pending_.at(block);
    if (!p.write) {
        if (p.inspect) p.inspect(b->pCacheTag);
        current_->Finish(b, QM_STS_SUCCESS);
        return;
    }
    // The line's own buffers are kept; fresh ones fill the slots that have none.
    const QM_CacheTag* tag = b->pCacheTag;
    const uint32_t first = FirstBuffer(b), n = BufferCount(b);
    QM_AddrList& list = b->AddrList;
    list.pMoreAddr = nullptr;
    for (uint32_t i = 0; i < QM_ADDR_LIST_ELEMENTS; i++) list.pAddr[i] = QM_AddrElement{};
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t address = tag->MiniTag.pBuffer[first + i];
        list.pAddr[i] = {address, address != 0 ? QM_DATA_BUFFER_SIZE : 0};
    }
    b->pCallback = Buffered;
    QM_GetDataMemoryBlocking(b, &list, n, 1, nullptr);
}

void CacheDriver::Buffered(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    const Pending& p = current_->pending_.at(block);
    const uint32_t first = FirstBuffer(b);
    const uint32_t offset = static_cast<uint32_t>(b->LogicalSector) % QM_CACHE_LINE_SECTORS;
    // At offset 40 first is 1, so sector 40 goes to list entry 40 / 32 - 1 = 0, at sector 8 of
    // that buffer.
    for (uint32_t s = 0; s < b->SectorCount; s++) {
        const uint32_t inLine = offset + s;
        auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(b->AddrList.pAddr[inLine / 32 - first].PhysicalAddr));
        SectorPattern(p.tag, b->LogicalSector + s, buffer + (inLine % 32) * kShadowSectorBytes);
    }
    QM_SetDirtyValidBitsExact(b);
    QM_IoWriteActivity += 1;
    current_->Finish(b, QM_STS_SUCCESS);
}

void CacheDriver::Finish(QM_CoreIoc* b, uint32_t status) {
    const bool write = pending_.at(b).write;
    if (b->pCacheTag != nullptr) {
        // A returned tag has to go back on one of the lists: dirty comes first, then clean if a
        // valid bit is set, else ghost.
        if (QM_CacheTag* tag = QM_ReleaseCacheLockLast(b)) {
            bool valid = false;
            for (uint32_t w : tag->ValidMask) valid = valid || w != 0;
            if (QM_IsTagDirty(tag))
                QM_InsertDirtyLruHead(tag);
            else if (valid)
                QM_InsertCleanLruHead(tag);
            else
                QM_InsertGhostLruHead(tag);
        }
    }
    // Moved out before the erase destroys it, and called last, so done can start another request
    // with this block already free.
    Done done = std::move(pending_.at(b).done);
    pending_.erase(b);
    QM_FreeIoc(b);
    if (write) {
        if (QM_ShouldRetire())
            QM_RetireDirtyData();
        else
            QM_FlushDirtyDataDelayed();
    }
    if (done) done(status);
}

}  // namespace zd::test
