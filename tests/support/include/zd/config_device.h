// A management client of the core's configuration device, speaking as the management library
// does: a READ(10) of block 0 for a channel id, command blocks WRITTEN at block = channel id
// (1024 bytes, stamped with the command, the channel, the last committed generation and
// version 2.1), and reads staged by an 8192-byte write and answered by a READ of the same
// block.  Each transfer is a request block to bus 0 target 16 (message 7), run to its
// completion on the bench's virtual time.
#ifndef ZD_CONFIG_DEVICE_H
#define ZD_CONFIG_DEVICE_H

#include <cstdint>
#include <utility>
#include <vector>

#include "qm_configio.h"
#include "zd/corebench.h"
#include "zd/srb_request.h"

namespace zd::test {

constexpr uint32_t kConfigBus = 0;
constexpr uint32_t kConfigTarget = 16;
constexpr uint32_t kStageBytes = QM_CONFIG_READ_SIZE_8K;
constexpr uint8_t kUnwritten = 0xEE;  // what a read buffer holds where the core wrote nothing

struct ConfigAnswer {
    uint32_t status = 0;
    size_t completions = 0;     // message 1002 for the request, counted after it settled
    std::vector<uint8_t> data;  // the host buffer after the transfer
};

class ConfigDeviceClient {
public:
    explicit ConfigDeviceClient(CoreBench& bench) : bench_(bench) {}

    // One transfer: READ(10) or WRITE(10) of `blocks` sectors at `block`; the host buffer has
    // `bufferBytes` (default: the sectors') and holds `data` first (reads: kUnwritten).
    ConfigAnswer Transfer(bool write, uint32_t block, uint16_t blocks, const std::vector<uint8_t>& data = {},
                          uint32_t bufferBytes = 0, uint16_t memoryId = QM_MEMID_KERNEL_VIRTUAL);
    // The request block of such a transfer, sent and left to the caller to wait for; the host
    // buffer is made of pieces of at most 64 KB.
    using Pieces = std::vector<std::pair<uint8_t*, uint32_t>>;
    HostSrb* Start(bool write, uint32_t block, uint16_t blocks, const std::vector<uint8_t>& data,
                   uint32_t bufferBytes, uint16_t memoryId, Pieces* buffer = nullptr);
    // Runs virtual time until the request has completed (false when it has not within `limit`).
    bool RunUntilCompleted(const HostSrb* s, BenchNanos limit = 600ull * 1000 * kBenchMilli);

    // A channel of this client (kept for the transfers below).
    uint32_t NewChannel();
    uint32_t channel() const { return channel_; }
    void set_channel(uint32_t channel) { channel_ = channel; }

    // A command block as the library stamps it (`bytes` long, payload zero).
    std::vector<uint8_t> Block(uint32_t command, uint32_t bytes = QM_CONFIG_READ_SIZE_1K) const;
    // WRITE of the block at the channel; its status.
    uint32_t Write(const std::vector<uint8_t>& block);
    // Stages a read: the 8192-byte block with the read command and its parameters at byte 32.
    uint32_t Stage(uint32_t readCommand, const std::vector<uint8_t>& parameters = {});
    // READ of `bytes` at the channel.
    ConfigAnswer Read(uint32_t bytes, uint32_t bufferBytes = 0);
    // Stage, then read; the stage's status must be 1.
    ConfigAnswer StagedRead(uint32_t readCommand, uint32_t bytes, const std::vector<uint8_t>& parameters = {});

    CoreBench& bench() { return bench_; }

private:
    CoreBench& bench_;
    uint32_t channel_ = 0;
};

// Where a command block's payload starts.
constexpr size_t kCommandPayload = 32;
// The initialise command (make member disks, or only clear them) for the listed disks.
std::vector<uint8_t> InitializeCommand(const ConfigDeviceClient& client, const std::vector<QM_DeviceIdentifier_LE>& disks,
                                       uint32_t clearOnly = 0);
// The payload of a create command (and of the create-information read): raid sets x elements
// over `members`, task priority 50.
std::vector<uint8_t> CreatePayload(uint32_t type, uint32_t first, uint32_t second, uint64_t megabytes, uint32_t flags,
                                   const std::vector<QM_DeviceIdentifier_LE>& members, uint64_t preferId = 0,
                                   uint32_t cache = 0);

// Little-endian fields of answers and blocks.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at);
uint64_t Word64(const std::vector<uint8_t>& bytes, size_t at);
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
void PutWord64(std::vector<uint8_t>& bytes, size_t at, uint64_t value);

}  // namespace zd::test

#endif
