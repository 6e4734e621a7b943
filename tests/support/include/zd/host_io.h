// Host requests of arrays through the core's entry (QM_PerformIo), as the host driver builds
// them: a control block whose data lies in pieces of random sizes (multiples of 8 bytes) over
// chained scatter lists.  A fixed number of request slots, each with room for 1024 sectors,
// is taken once from the memory the caller hands out; a slot is used again once its request
// has ended.
//
// Calls are made from an outermost context (the test body): QM_PerformIo is itself an
// outermost entry into the core.
#ifndef ZD_TEST_HOST_IO_H
#define ZD_TEST_HOST_IO_H

#include <cstdint>
#include <functional>
#include <vector>

#include "qm_types.h"
#include "zd/shadow.h"

namespace zd::test {

class HostIo {
public:
    static constexpr uint32_t kMaxSectors = 1024;
    static constexpr uint32_t kListsPerSlot = 8;  // 136 pieces at most
    // Memory that stays put for the life of the object (low memory of the machine).
    using Alloc = std::function<void*(size_t bytes)>;
    // The request's status and, for a read, its data (count sectors).
    using Done = std::function<void(uint32_t status, const uint8_t* data)>;

    // `alloc` gives the blocks and lists, `dataAlloc` the 512 KB data areas.
    HostIo(const Alloc& alloc, const Alloc& dataAlloc, uint32_t slots, uint64_t seed);
    HostIo(const HostIo&) = delete;
    HostIo& operator=(const HostIo&) = delete;
    ~HostIo();

    // Starts a read or write of `count` (1..1024) sectors (a request without data: 0); a write
    // carries SectorPattern(tag, ..) of the array's sectors.  False when every slot is busy.
    bool Start(uint16_t array, uint32_t flags, uint64_t sector, uint32_t count, uint32_t tag, Done done);
    uint32_t Outstanding() const { return busy_; }
    uint32_t Slots() const { return static_cast<uint32_t>(slots_.size()); }

private:
    struct Slot {
        QM_Ioc* block = nullptr;
        QM_AddrList* lists = nullptr;  // kListsPerSlot - 1 more lists chained behind the block's own
        uint8_t* data = nullptr;
        bool busy = false;
        Done done;
    };
    static void Completed(QM_Ioc* block);
    void Scatter(Slot& s, uint32_t bytes);

    std::vector<Slot> slots_;
    Random random_;
    uint32_t busy_ = 0;
    static HostIo* current_;
};

}  // namespace zd::test

#endif
