// The core's user-message ring as a management read sees it, read in the test's process.
#ifndef ZD_MESSAGE_RING_H
#define ZD_MESSAGE_RING_H

#include <cstdint>
#include <vector>

#include "qm_memops.h"
#include "qm_usermsg.h"
#include "zd/lowstack.h"

namespace zd::test {

// One user message of the ring.
struct Posted {
    uint32_t id, p1, p2;
    bool operator==(const Posted&) const = default;
};

// The messages of the ring in order, the ring's own (ids up to 1008) left out.
inline std::vector<Posted> PostedMessages() {
    std::vector<Posted> out;
    auto* local = LowNew<QM_MessageElement_LE>();
    for (uint32_t i = 1;; i++) {
        void* at = nullptr;
        uint32_t length = 0, next = 0;
        uint16_t memoryId = 0;
        uint64_t generation = 0;
        if (QM_GlobalUserMsg.GetMessageBuffer(i, 4096, &at, &length, &memoryId, &next, &generation, 1) != 1) break;
        if (QM_STH_CoreGenMidMemCopy(QM_PtrToU32(local), reinterpret_cast<uintptr_t>(at), QM_MEMID_CORE_GLOBAL,
                                     memoryId, length) != 1 ||
            local->Index != i)
            break;
        if (local->MessageID > 1008) out.push_back({local->MessageID, local->Param[0], local->Param[1]});
    }
    return out;
}

inline size_t PostedCount(uint32_t id) {
    size_t n = 0;
    for (const Posted& p : PostedMessages()) n += p.id == id;
    return n;
}

}  // namespace zd::test

#endif
