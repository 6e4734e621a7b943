// What the recording stand-ins of the task engine saw, and how they answer.
#ifndef ZD_TESTS_CORE_LOGS_REPLAY_RECORDER_H
#define ZD_TESTS_CORE_LOGS_REPLAY_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace zd::test::logs {

struct TaskEvent {
    std::string kind;  // setup, restart-check, check, complete, delete
    uint32_t slot;
    uint32_t request;  // TaskRequestCode
    uint32_t flags;    // the array's Flags when called
    uint32_t command;  // ManageCommand of a manage request
    size_t bus;        // requests the lower bus had seen
};
struct TaskEngineScript {
    uint32_t setupStatus = 1;
    uint32_t restartCheck = 1;
};
extern std::vector<TaskEvent> g_events;
extern TaskEngineScript g_script;

}  // namespace zd::test::logs

#endif
