// A management client of the core's configuration device.
#include "zd/config_device.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "qm_configcommit.h"

namespace zd::test {

// Copies bytes, so the offset need not be aligned. A word that does not fit whole reads as 0: of 8
// bytes, offset 4 works and offset 5 gives 0.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

uint64_t Word64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// Unlike Word, this checks no bounds: the caller must have sized the vector to hold the value at
// that offset.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void PutWord64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }

// Builds the host's buffer and sends a read or write of the configuration target without waiting.
// A nonzero bufferBytes sets the buffer length apart from the command's block count: blocks 1 with
// bufferBytes 4096 offers 4096 bytes for a command of one block.
HostSrb* ConfigDeviceClient::Start(bool write, uint32_t block, uint16_t blocks, const std::vector<uint8_t>& data,
                                   uint32_t bufferBytes, uint16_t memoryId, Pieces* buffer) {
    constexpr uint32_t kPiece = 64 * 1024;
    const uint32_t bytes = bufferBytes != 0 ? bufferBytes : uint32_t{blocks} * 512;
    Pieces pieces;
    std::vector<SrbEntry> entries;
    // The buffer is cut into pieces with a scatter entry each: 150000 bytes become 65536, 65536
    // and 18928.
    for (uint32_t at = 0; at < bytes; at += kPiece) {
        const uint32_t n = bytes - at < kPiece ? bytes - at : kPiece;
        auto* p = static_cast<uint8_t*>(bench_.HostAlloc(n));
        // A read buffer starts out filled with kUnwritten, so bytes the device did not touch can
        // be told apart. A write buffer starts as zeros, which pads data shorter than the
        // transfer.
        std::memset(p, write ? 0 : kUnwritten, n);
        if (at < data.size()) std::memcpy(p, data.data() + at, data.size() - at < n ? data.size() - at : n);
        pieces.emplace_back(p, n);
        entries.push_back(SrbEntryOf(p, n));
    }
    // The caller needs the pieces to collect the answer after completion.
    if (buffer != nullptr) *buffer = pieces;
    HostSrb* s = NewSrb(bench_, ZD_SRB_FUNC_SCSI, kConfigBus, kConfigTarget, bytes,
                        write ? Write10(block, blocks) : Read10(block, blocks), entries, memoryId);
    bench_.StartSrb(&s->srb);
    return s;
}

// Moves the bench on by one timer interval at a time. Completion is tested before the limit, so a
// request that ends in the last step still counts; the time spent can pass the limit by part of a
// step.
bool ConfigDeviceClient::RunUntilCompleted(const HostSrb* s, BenchNanos limit) {
    const BenchNanos end = bench_.Now() + limit;
    const BenchNanos step = bench_.TimerIntervalMs() * kBenchMilli;
    while (SrbCompletions(bench_, s) == 0) {
        if (bench_.Now() >= end) return false;
        bench_.RunFor(step);
    }
    return true;
}

// One request from start to answer. A missing completion is a non-fatal failure, so the answer is
// still filled in, and its completions count shows what happened.
ConfigAnswer ConfigDeviceClient::Transfer(bool write, uint32_t block, uint16_t blocks, const std::vector<uint8_t>& data,
                                          uint32_t bufferBytes, uint16_t memoryId) {
    Pieces host;
    HostSrb* s = Start(write, block, blocks, data, bufferBytes, memoryId, &host);
    ConfigAnswer a;
    EXPECT_TRUE(RunUntilCompleted(s)) << "no completion";
    // A second completion would come from the ready queue or a later tick.
    bench_.RunFor(bench_.TimerIntervalMs() * kBenchMilli);
    a.status = s->srb.status;
    a.completions = SrbCompletions(bench_, s);
    // Joins the pieces again, so offsets in the answer run on across the 64 KiB cuts.
    for (const auto& [p, n] : host) a.data.insert(a.data.end(), p, p + n);
    return a;
}

// Reading block 0 hands out a channel number in the first word. It is kept as the block address of
// later reads and writes and goes into the commands too.
uint32_t ConfigDeviceClient::NewChannel() {
    const ConfigAnswer a = Transfer(false, 0, 1);
    EXPECT_EQ(a.status, QM_STS_SUCCESS);
    channel_ = Word(a.data, 0);
    return channel_;
}

// Lays out the common head of a command and leaves the rest zero. The block must be at least 32
// bytes long to hold it.
std::vector<uint8_t> ConfigDeviceClient::Block(uint32_t command, uint32_t bytes) const {
    std::vector<uint8_t> b(bytes, 0);
    PutWord(b, 0, command);
    PutWord(b, 4, channel_);
    // Read when the block is built, so a block kept across a commit still carries the earlier
    // number.
    PutWord64(b, 8, QM_LastCommittedGenerationNumber);
    PutWord(b, 24, QM_API_MAJOR_VERSION);
    PutWord(b, 28, QM_API_MINOR_VERSION);
    return b;
}

// Sends whole 512-byte blocks; the division rounds down, so the command block should be a multiple
// of 512.
uint32_t ConfigDeviceClient::Write(const std::vector<uint8_t>& block) {
    const ConfigAnswer a = Transfer(true, channel_, static_cast<uint16_t>(block.size() / 512), block);
    EXPECT_EQ(a.completions, 1u);
    return a.status;
}

// First half of a two-part read: this write names the read command at 32 and its parameters from
// 36, and a following Read on the same channel fetches the answer. The parameters must fit in
// kStageBytes less 36.
uint32_t ConfigDeviceClient::Stage(uint32_t readCommand, const std::vector<uint8_t>& parameters) {
    std::vector<uint8_t> b = Block(QM_CMD_WRITE_PART_OF_READ, kStageBytes);
    PutWord(b, 32, readCommand);
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!parameters.empty()) std::memcpy(b.data() + 36, parameters.data(), parameters.size());
    return Write(b);
}

ConfigAnswer ConfigDeviceClient::Read(uint32_t bytes, uint32_t bufferBytes) {
    return Transfer(false, channel_, static_cast<uint16_t>(bytes / 512), {}, bufferBytes);
}

// A refused stage is reported as a failure, yet the read is still sent.
ConfigAnswer ConfigDeviceClient::StagedRead(uint32_t readCommand, uint32_t bytes, const std::vector<uint8_t>& parameters) {
    EXPECT_EQ(Stage(readCommand, parameters), QM_STS_SUCCESS) << readCommand;
    return Read(bytes);
}

// The payload holds the disk count at 4, clearOnly at 8 and 16-byte identifiers from 12 on, so the
// third disk lies at 12 + 32 = 44.
std::vector<uint8_t> InitializeCommand(const ConfigDeviceClient& client, const std::vector<QM_DeviceIdentifier_LE>& disks,
                                       uint32_t clearOnly) {
    std::vector<uint8_t> b = client.Block(QM_CMD_INITIALIZE);
    PutWord(b, kCommandPayload + 4, static_cast<uint32_t>(disks.size()));
    PutWord(b, kCommandPayload + 8, clearOnly);
    for (size_t i = 0; i < disks.size(); i++) std::memcpy(b.data() + kCommandPayload + 12 + 16 * i, &disks[i], 16);
    return b;
}

std::vector<uint8_t> CreatePayload(uint32_t type, uint32_t first, uint32_t second, uint64_t megabytes, uint32_t flags,
                                   const std::vector<QM_DeviceIdentifier_LE>& members, uint64_t preferId,
                                   uint32_t cache) {
    // Ends right behind the last identifier, and fields not set below stay zero. The offsets come
    // from the core's own structure, so the payload follows its layout.
    std::vector<uint8_t> p(offsetof(QM_WpGetCreateInfo, DeviceList) + 16 * members.size(), 0);
    PutWord(p, offsetof(QM_WpGetCreateInfo, RaidType), type);
    PutWord(p, offsetof(QM_WpGetCreateInfo, DeviceCount), static_cast<uint32_t>(members.size()));
    PutWord(p, offsetof(QM_WpGetCreateInfo, CacheFlags), cache);
    PutWord(p, offsetof(QM_WpGetCreateInfo, Flags), flags);
    PutWord64(p, offsetof(QM_WpGetCreateInfo, SizeInMegabytes), megabytes);
    PutWord64(p, offsetof(QM_WpGetCreateInfo, PreferDeviceID), preferId);
    PutWord(p, offsetof(QM_WpGetCreateInfo, FirstCount), first);
    PutWord(p, offsetof(QM_WpGetCreateInfo, SecondCount), second);
    PutWord(p, offsetof(QM_WpGetCreateInfo, TaskPriority), 50);
    for (size_t i = 0; i < members.size(); i++)
        std::memcpy(p.data() + offsetof(QM_WpGetCreateInfo, DeviceList) + 16 * i, &members[i], 16);
    return p;
}

}  // namespace zd::test
