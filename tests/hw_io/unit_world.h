// Stand-ins around the request path for tests that call the layer directly: control blocks
// with the layer's private words, a controller whose chip operations are recorded, a drive
// table, and the core's print and user-message services.  Each test body runs in a fresh
// boot without the machine (Boot), so the layer's globals start from their load values.
#ifndef TESTS_HW_IO_UNIT_WORLD_H
#define TESTS_HW_IO_UNIT_WORLD_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qm_hw_deviceio.h"
#include "qm_init.h"
#include "qm_kv.h"

namespace hwunit {

// Runs `body` in a fresh boot without the machine (the bench serves address mappings).
void Boot(const std::function<void()>& body);

// A control block in low memory with its lower private area; sector, count and flags set.
QM_Ioc* NewBlock(uint32_t flags, uint64_t sector, uint32_t count, uint16_t handle = 1);
// Blocks given to a completion, in order, with the status they carried.
struct Done {
    QM_Ioc* block;
    uint32_t status;
};
std::vector<Done>& Completed();
void RecordCompletion(QM_Ioc* block);

// The core's services: prints (formats) and user messages (id and first two words).
struct Message {
    uint32_t id, p1, p2;
};
std::vector<std::string>& Prints();
std::vector<Message>& Messages();
// Installs an initialisation structure whose print and message services record.
void InstallCore();

// A registered controller whose StartIo records the blocks it is given, with `drives`
// drive records on ports 0.. (handle = port + 1).
struct Offered {
    void* area;
    QM_KV_Port* port;
    QM_Ioc* block;
};
std::vector<Offered>& StartIoCalls();
QM_HW_CommonCtrlInfo* InstallController(uint32_t drives);

// An adapter handle of a started chip with one port ready: rings, 32 command entries with
// PRD tables, the free stack as the mapped-memory set-up leaves it, and a DMA start that
// records its posts and advances the producer index.
struct Post {
    uint32_t port, direction, entry;
    uint64_t sector;
    uint16_t count;
};
std::vector<Post>& Posts();
// Answer of the recorded DMA start (1 posted, 0 refused).
extern uint32_t g_postResult;
// Calls of the adapter's port-interrupt enable.
uint32_t EnableCalls();
QM_KV_AdapterHandle* InstallAdapter(uint32_t readyPort, bool lba48 = true);
// One host buffer element for `bytes` bytes (memory id kernel virtual).
void GiveBuffer(QM_Ioc* block, uint32_t bytes);

// Drains the hardware callback FIFO; returns the functions it called, in order.
std::vector<QM_IocCallback> DrainFifo();

}  // namespace hwunit

#endif
