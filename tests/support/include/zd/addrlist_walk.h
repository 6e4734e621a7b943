// The tests' own walk over a scatter chain: an independent reading of the list format,
// used by fake hosts and lower buses to move data where the core's movers are under test.
#ifndef ZD_TEST_ADDRLIST_WALK_H
#define ZD_TEST_ADDRLIST_WALK_H

#include <algorithm>
#include <cstdint>

#include "qm_types.h"

namespace zd::test {

// Calls fn(pointer, bytes) for `bytes` of the chain starting at (element, offset); element 17
// stands for the first element of the next list.  False when the chain ends early or names
// a zero address.
template <typename Fn>
bool WalkAddrList(QM_AddrList* list, uint32_t element, uint32_t offset, uint64_t bytes, Fn fn) {
    while (bytes > 0) {
        if (list == nullptr) return false;
        if (element >= QM_ADDR_LIST_ELEMENTS) {
            list = list->pMoreAddr;
            element -= QM_ADDR_LIST_ELEMENTS;
            continue;
        }
        const QM_AddrElement& e = list->pAddr[element];
        if (offset >= e.Size) {
            offset -= e.Size;
            element++;
            continue;
        }
        if (e.PhysicalAddr == 0) return false;
        const uint64_t here = std::min<uint64_t>(bytes, e.Size - offset);
        fn(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.PhysicalAddr)) + offset, here);
        bytes -= here;
        offset += static_cast<uint32_t>(here);
    }
    return true;
}

}  // namespace zd::test

#endif
