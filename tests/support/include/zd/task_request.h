// A background-task request as the management path hands it to the task set-up
// (QM_SetupTransform): the request code, the core flags and, for a manage request, the word
// naming what to do (31904 check, 31906 spare, ...).
#ifndef ZD_TASK_REQUEST_H
#define ZD_TASK_REQUEST_H

#include <cstdint>
#include <cstring>

#include "qm_ioc.h"
#include "qm_log.h"

namespace zd::test {

inline void PrepareTaskRequest(QM_CoreIoc* b, uint32_t code, uint32_t manageWord, uint32_t coreFlags) {
    static uint32_t payload[QM_MANAGE_PAYLOAD_BYTES / 4];
    std::memset(payload, 0, sizeof payload);
    payload[0] = manageWord;
    b->TaskRequestCode = code;
    b->CoreFlags = coreFlags;
    b->pCommandData = manageWord != 0 ? payload : nullptr;
}

}  // namespace zd::test

#endif
