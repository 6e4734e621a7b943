// Answers of the user-message read, as a core gives them.
#ifndef ZD_MESSAGE_SUPPORT_H
#define ZD_MESSAGE_SUPPORT_H

#include <cstring>
#include <vector>

#include "qm_configio.h"

namespace msgtest {

// Lays out one 8192-byte answer: generation at byte 0, count at 8, next position at 12 and the
// element at QM_MESSAGE_ANSWER_OFFSET. Without a message the count and element stay zero.
// Parameters after the eighth are dropped, and absent ones read as zero.
inline std::vector<uint8_t> MessageAnswer(uint32_t next, bool returned, uint16_t id = 0, uint32_t index = 0,
                                          std::vector<uint32_t> params = {}, uint8_t flags = 0) {
    std::vector<uint8_t> answer(8192, 0);
    const uint64_t generation = 0x77;
    const uint32_t count = returned ? 1 : 0;
    memcpy(answer.data(), &generation, 8);
    memcpy(answer.data() + 8, &count, 4);
    memcpy(answer.data() + 12, &next, 4);
    if (returned) {
        QM_MessageElement_LE m{};
        m.MessageID = id;
        m.Flags = flags;
        m.Index = index;
        for (size_t i = 0; i < params.size() && i < 8; ++i) m.Param[i] = params[i];
        memcpy(answer.data() + QM_MESSAGE_ANSWER_OFFSET, &m, sizeof(m));
    }
    return answer;
}

}  // namespace msgtest

#endif
