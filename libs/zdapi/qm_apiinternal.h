// Pieces the management calls share (not installed): tracked work blocks, device-list
// slots, payload identifiers, the write with its retry on a stale generation, device lists
// spread over several cores, and staged reads into work buffers.
#ifndef QM_APIINTERNAL_H
#define QM_APIINTERNAL_H

#include <cstdint>
#include <cstring>
#include <string>

#include "qm_apihelpers.h"
#include "qm_configio.h"
#include "qm_core.h"
#include "qmtl.h"

namespace qm_api {

constexpr uint32_t kStaleWriteAttempts = 3;
constexpr uint32_t kFixedBlockSize = QM_CONFIG_READ_SIZE_1K;
constexpr uint32_t kDataCommandBlockSize = 1536;
constexpr uint32_t kStagedReadSize = QM_CONFIG_READ_SIZE_8K;
constexpr uint32_t kCoreListBytes = QM_MAX_CORE * sizeof(QM_Core_Info);
constexpr char kLocalNode[] = ".";
constexpr char kCoreToken[] = "Core";

// A zeroed block from the tracked allocator, returned on scope exit.
class WorkBuffer {
public:
    explicit WorkBuffer(uint32_t size)
        : m_data(size ? static_cast<uint32_t*>(QMTL_Alloc(size)) : nullptr), m_size(size) {
        if (m_data) memset(m_data, 0, size);
    }
    ~WorkBuffer() {
        if (m_data) QMTL_Free(m_data);
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    uint32_t* data() const { return m_data; }
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(m_data); }
    QM_CfgWrite& block() const { return *reinterpret_cast<QM_CfgWrite*>(m_data); }
    // Zeroes everything behind the command head.
    void ClearPayload() const { memset(bytes() + QM_CFG_WRITE_HEAD_SIZE, 0, m_size - QM_CFG_WRITE_HEAD_SIZE); }
    uint32_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    uint32_t* m_data;
    uint32_t m_size;
};

// The text of a print format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline const char* Slot(const char* list, uint32_t i) { return list + uintptr_t(i) * QM_DEVICE_LIST_SLOT_SIZE; }

// {core number, node, "Core<n>"}.
void MakeCoreInfo(QM_Core_Info& info, uint32_t coreNumber, const char* node);

// Bytes of a block whose payload ends in a list of n identifiers: 1024 + 16 n rounded up to
// 512; 0 when that would pass the largest command block.
uint32_t ListBlockSize(uint64_t n);
// Entries a list block may carry.
constexpr uint32_t kMaxListEntries = (QM_CONFIG_COMMAND_MAX_SIZE - kFixedBlockSize) / sizeof(QM_DeviceIdentifier_LE);

// A caller's device list is usable: within the block limit, present when counted, and every
// slot a terminated name.  7 otherwise.
QMTL_Status CheckList(const char* list, uint32_t count);

QM_DeviceIdentifier_LE Wire(const QM_DeviceIdentifier& id);

bool IsMemberCapableDisk(const QM_C_PhysicalDevice& disk);  // metadata, none, or a foreign layout

// Name resolution through a handle's model: 1, or 11 (disks) / 10 (arrays).
QMTL_Status ResolveDisks(const QM_Core& core, const char* names, uint32_t count, QM_DeviceIdentifier_LE* out);
QMTL_Status ResolveArrays(const QM_Core& core, const char* names, uint32_t count, QM_DeviceIdentifier_LE* out);
const QM_C_LogicalDevice* FindArray(const QM_Core& core, const char* name);
const QM_C_LogicalDevice* FindArray(const QM_Core& core, uint64_t id);
const QM_C_PhysicalDevice* FindDisk(const QM_Core& core, const char* name);
// Every array, or every member-capable disk, of the core, at most `capacity` of them written:
// how many the core has.
uint32_t AllArrays(const QM_Core& core, QM_DeviceIdentifier_LE* out, uint32_t capacity);
uint32_t AllDisks(const QM_Core& core, QM_DeviceIdentifier_LE* out, uint32_t capacity);
uint32_t CountMemberCapableDisks(const QM_Core& core);

// One command as the attempts write it.  `size` may be set by the fill of each attempt;
// `route` is used by routed writes.
struct Write {
    uint32_t* block;
    uint32_t size;
    QM_ConfigWriteCommand command;
    bool routed;
    uint32_t route;
};

// How a call ended on one core; `stop` when a name (or another check of the filled
// payload) failed, which ends the work on later cores too.
struct Outcome {
    QMTL_Status status;
    bool stop;
};

// What a fill returns when the call is done without a write (status 1).
constexpr QMTL_Status kNoWrite = static_cast<QMTL_Status>(0);

// Writes through the handle, or through the route of a disk: only route 0 is reachable, so
// any other is refused with 36 and nothing is sent.
QMTL_Status Send(QM_Core& core, const Write& write);

// The single-core pattern: per attempt a fresh handle (8 when it does not open), fill(core)
// resolves names into the block (any status but 1 ends the call, nothing written), then one
// write.  A write refused as stale (38) goes again with a fresh handle, at most `attempts`
// writes.  after(core, status) runs once with the last write's handle still open.
template <typename Fill, typename After>
Outcome RunWrites(const QM_Core_Info& info, Write& write, uint32_t attempts, Fill&& fill, After&& after) {
    QMTL_Status status = QMTL_STS_FAILURE;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        QM_Core core(info.NodeName, info.CoreName, 0);
        if (!core.Handle) return {QMTL_STS_INVALID_CORE_HANDLE, false};
        const QMTL_Status filled = fill(core);
        if (filled == kNoWrite) return {QMTL_STS_SUCCESS, false};
        if (filled != QMTL_STS_SUCCESS) return {filled, true};
        status = Send(core, write);
        if (status != QMTL_STATUS(QM_STS_INVALID_GENERATION_NUMBER) || attempt + 1 == attempts) {
            after(core, status);
            break;
        }
    }
    return {status, false};
}

template <typename Fill>
Outcome RunWrites(const QM_Core_Info& info, Write& write, uint32_t attempts, Fill&& fill) {
    return RunWrites(info, write, attempts, fill, [](QM_Core&, QMTL_Status) {});
}

// One 1024-byte command: payload(block) fills what needs no core; per attempt
// resolve(core, block, write) resolves names (and a route); the retry rule as RunWrites.
template <typename Payload, typename Resolve>
QMTL_Status FixedCommand(const QM_Core_Info* info, QM_ConfigWriteCommand command, uint32_t wait, bool routed,
                         uint32_t attempts, Payload&& payload, Resolve&& resolve) {
    if (!info) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    WorkBuffer block(kFixedBlockSize);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    cw.SyncCommand = wait;
    payload(cw);
    Write write{block.data(), kFixedBlockSize, command, routed, 0};
    return RunWrites(*info, write, attempts, [&](QM_Core& core) { return resolve(core, cw, write); }).status;
}

// Device lists that span cores: with a count and without All, each core named by the list
// gets perCore(core record, its names, their count) in turn (a stop ends the walk); without
// a count, All makes it pCoreInfo's core with no names, else 7.  The last result counts.
template <typename PerCore>
QMTL_Status ForEachListedCore(const QM_Core_Info* pCoreInfo, uint32_t count, const char* list, bool all,
                              PerCore&& perCore) {
    if (count && !all) {
        QM_Core_Info records[QM_MAX_CORE];
        const uint32_t cores = QM_GetTotalCoreNumberFormDeviceList(pCoreInfo, records, kCoreListBytes, list, count);
        if (cores == 0) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
        WorkBuffer split(cores > 1 ? count * QM_DEVICE_LIST_SLOT_SIZE : 0);
        if (cores > 1 && !split) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
        QMTL_Status status = QMTL_STS_FAILURE;
        for (uint32_t i = 0; i < cores; ++i) {
            const char* names = list;
            uint32_t n = count;
            if (cores > 1) {
                auto* own = reinterpret_cast<char*>(split.data());
                n = QM_GetDeviceListFromCoreNumber(records[i].CoreNumber, own, list, count);
                names = own;
            }
            const Outcome outcome = perCore(records[i], names, n);
            status = outcome.status;
            if (outcome.stop) break;
        }
        return status;
    }
    if (!all) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    return perCore(*pCoreInfo, static_cast<const char*>(nullptr), 0u).status;
}

// A command per core named by a device list (or with All for pCoreInfo's core), in an
// 8192-byte block: fill(block, handle, names, n, write) fills the payload and sets the
// write's size (and route); after(handle, status, block) runs with the last write's handle;
// then(core record, block) follows a core's success and gives its result.  Routed commands
// are written once, the others under the retry rule.
template <typename Fill, typename After, typename Then>
QMTL_Status ListCall(const QM_Core_Info* info, uint32_t count, const char* list, bool all, QM_ConfigWriteCommand command,
                     bool routed, Fill&& fill, After&& after, Then&& then) {
    if (!info) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    const QMTL_Status checked = CheckList(list, count);
    if (checked != QMTL_STS_SUCCESS) return checked;
    return ForEachListedCore(info, count, list, all, [&](const QM_Core_Info& core, const char* names, uint32_t n) {
        WorkBuffer block(QM_CONFIG_COMMAND_MAX_SIZE);
        if (!block) return Outcome{QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE), true};
        Write write{block.data(), 0, command, routed, 0};
        Outcome outcome = RunWrites(
            core, write, routed ? 1 : kStaleWriteAttempts,
            [&](QM_Core& handle) {
                block.ClearPayload();
                return fill(block, handle, names, n, write);
            },
            [&](QM_Core& handle, QMTL_Status status) { after(handle, status, block); });
        if (outcome.status == QMTL_STS_SUCCESS) outcome.status = then(core, block);
        return outcome;
    });
}

inline void NothingAfter(QM_Core&, QMTL_Status, WorkBuffer&) {}
inline QMTL_Status NothingThen(const QM_Core_Info&, WorkBuffer&) { return QMTL_STS_SUCCESS; }

// A staged read through an open handle into a zeroed work buffer: stage(block) places the
// read parameters; the answer's first `copy` bytes go to `out` only when the read succeeded.
// The read covers whole blocks (`bytes` rounded up to 512), so every byte copied was read.
// The read's status; `noMemory` without a work buffer.
template <typename Stage>
QMTL_Status StagedRead(QM_Core& core, QM_ConfigReadCommand command, uint32_t bytes, void* out, uint32_t copy,
                       QMTL_Status noMemory, Stage&& stage) {
    const uint64_t whole = (uint64_t(bytes) + QM_CONFIG_BLOCK_SIZE - 1) & ~uint64_t(QM_CONFIG_BLOCK_SIZE - 1);
    if (whole > UINT32_MAX - QM_CONFIG_BLOCK_SIZE) return QMTL_STS_FAILURE;
    WorkBuffer work(whole > kStagedReadSize ? static_cast<uint32_t>(whole) : kStagedReadSize);
    if (!work) return noMemory;
    stage(work.block());
    const QMTL_Status status = core.QM_ConfigRead(work.data(), static_cast<uint32_t>(whole), command, 0);
    if (status == QMTL_STS_SUCCESS && out) memcpy(out, work.data(), copy);
    return status;
}

// Polls an array by id until its task ends (first pause `firstPauseMs`): 1, or 9 when it failed.
QMTL_Status WaitForArrayTask(QM_Core_Info* pCoreInfo, uint64_t id, uint32_t firstPauseMs);
// A task that ended failed, whatever its kind.
bool TaskFailed(const QM_C_LogicalDevice& array);
// No task and no progress.
bool ArrayIdle(const QM_C_LogicalDevice& array);

}  // namespace qm_api

#endif
