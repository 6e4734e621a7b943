/*
 * Sends array reads and writes to the core from a fixed pool of slots, each with its own request
 * block, address lists and data buffer. Start claims a free slot, scatters its buffer over a chain
 * of address lists and passes the block to QM_PerformIo. Completed finds the slot again by the
 * block's address, frees it and runs the caller's callback. It is static, so it reaches the
 * instance through current_, which the most recently constructed object holds.
 */
#include "zd/host_io.h"

#include <cstring>
#include <new>

#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_performio.h"

namespace zd::test {

HostIo* HostIo::current_ = nullptr;

HostIo::HostIo(const Alloc& alloc, const Alloc& dataAlloc, uint32_t slots, uint64_t seed) : random_(seed) {
    current_ = this;
    slots_.resize(slots);
    for (Slot& s : slots_) {
        s.block = new (alloc(sizeof(QM_TopIoc))) QM_Ioc{};
        // One list fewer than kListsPerSlot, because the first list is the one inside the block.
        s.lists = static_cast<QM_AddrList*>(alloc(sizeof(QM_AddrList) * (kListsPerSlot - 1)));
        s.data = static_cast<uint8_t*>(dataAlloc(kMaxSectors * kShadowSectorBytes));
    }
}

HostIo::~HostIo() {
    if (current_ == this) current_ = nullptr;
}

void HostIo::Scatter(Slot& s, uint32_t bytes) {
    QM_Ioc* b = s.block;
    b->AddrList = QM_AddrList{};
    for (uint32_t i = 0; i + 1 < kListsPerSlot; i++) s.lists[i] = QM_AddrList{};
    QM_AddrList* list = &b->AddrList;
    uint32_t listIndex = 0;
    list->MemoryId = QM_MEMID_KERNEL_VIRTUAL;
    // Pieces of random sizes, mostly a few KB, some a handful of bytes; the last takes the rest.
    const uint32_t maxPieces = QM_ADDR_LIST_ELEMENTS * kListsPerSlot;
    uint32_t at = 0, pieces = 0;
    while (at < bytes) {
        uint32_t n = bytes - at;
        // The last permitted piece is never shortened, so the chain cannot need more lists than
        // the slot has.
        if (pieces + 1 < maxPieces && random_.Chance(70)) {
            const uint32_t want = random_.Chance(20) ? 8 * (1 + random_.Below(8)) : 8 * (1 + random_.Below(2048));
            if (want < n) n = want;
        }
        if (list->MemAddrCount == QM_ADDR_LIST_ELEMENTS) {
            QM_AddrList* more = &s.lists[listIndex++];
            more->MemoryId = QM_MEMID_KERNEL_VIRTUAL;
            list->pMoreAddr = more;
            list = more;
        }
        list->pAddr[list->MemAddrCount].PhysicalAddr = QM_PtrToU32(s.data + at);
        list->pAddr[list->MemAddrCount].Size = n;
        list->MemAddrCount++;
        at += n;
        pieces++;
    }
    b->pAddrList = &b->AddrList;
    b->AddrElement = 0;
    b->AddrOffset = 0;
}

bool HostIo::Start(uint16_t array, uint32_t flags, uint64_t sector, uint32_t count, uint32_t tag, Done done) {
    Slot* free = nullptr;
    for (Slot& s : slots_)
        if (!s.busy) {
            free = &s;
            break;
        }
    // A refused request leaves every slot unchanged. Zero sectors are accepted only when neither
    // the read nor the write flag is set.
    if (free == nullptr || count > kMaxSectors || (count == 0 && (flags & (QM_IOC_READ | QM_IOC_WRITE)))) return false;
    Slot& s = *free;
    const uint32_t bytes = count * kShadowSectorBytes;
    // Writes carry a pattern made from tag and sector; other requests start with filler, so bytes
    // that were never delivered can be told apart.
    if (flags & QM_IOC_WRITE)
        for (uint32_t i = 0; i < count; i++) SectorPattern(tag, sector + i, s.data + i * kShadowSectorBytes);
    else
        std::memset(s.data, kUntouched, bytes);
    QM_Ioc* b = s.block;
    const QM_AddrList keep = b->AddrList;
    *b = QM_Ioc{};
    b->AddrList = keep;
    Scatter(s, bytes);
    b->IocCookie = QM_IOC_COOKIE;
    b->DevHandle.Internal = array;
    b->Flags = flags;
    b->SectorStart = sector;
    b->SectorCount = count;
    b->ReturnStatus = QM_STS_SUCCESS;
    b->pCallback = Completed;
    // Set before QM_PerformIo, so that a completion arriving inside that call finds the slot busy
    // and its callback in place.
    s.busy = true;
    s.done = std::move(done);
    busy_++;
    QM_PerformIo(b);
    return true;
}

void HostIo::Completed(QM_Ioc* block) {
    HostIo* self = current_;
    for (Slot& s : self->slots_) {
        if (s.block != block || !s.busy) continue;
        // The slot is released before the callback runs, so the callback may call Start again.
        // That can reuse this very buffer, so the data has to be examined first.
        s.busy = false;
        self->busy_--;
        Done done = std::move(s.done);
        if (done) done(block->ReturnStatus, s.data);
        return;
    }
}

}  // namespace zd::test
