// A node played in the test's process behind the bridge's node protocol: a memory disk of
// 512-byte blocks that answers INQUIRY, READ(10)/WRITE(10) and the ioctls the device layer
// carries, as a block node of the machine would, and records every call that reaches it.
#ifndef TESTS_DEVLAYER_RAM_NODE_H
#define TESTS_DEVLAYER_RAM_NODE_H

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node_server.h"

namespace zd::test {

struct RamNodeCall {
    uint16_t kind;
    uint32_t code = 0;    // ioctl code, or the SCSI opcode of SG_IO
    uint64_t offset = 0;  // transfers
    uint32_t length = 0;  // transfers, dxfer_len, arg_length
    std::vector<uint8_t> data;  // bytes that came to the node
};

class RamNode : public zdsim::NodeOpener {
public:
    explicit RamNode(uint64_t bytes = 4u << 20) : disk(bytes, 0) {}

    std::unique_ptr<zdsim::NodeFile> Open(const std::string& client, uint32_t flags, int* error) override;

    // Recorded; guarded by mu.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> opens;  // "client flags"
    std::vector<RamNodeCall> calls;
    int releases = 0;
    int open_error = 0;  // negative errno: every open fails with it
    // While set, an SG_IO request waits before it is answered (until `hold` is cleared).
    bool hold = false;
    int held = 0;  // requests waiting now
    std::vector<uint8_t> disk;
    uint32_t major = 254, minor = 0;

    void Release() {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
        cv.notify_all();
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    }
};

}  // namespace zd::test

#endif
