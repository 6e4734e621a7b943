// A small core for zdraid's tests: a mailbox of its own, answers to the start-up messages,
// SCSI targets emulated over memory, and whatever else the test directs: held or refused
// request blocks, prints, events, mapping and delay requests, memory operations and
// messages the driver does not know.  It runs only inside the driver's calls, as the real
// core does; work the test wants done "inside the core" is queued for the next tick.
#ifndef TESTS_ZDRAID_SCRIPTED_CORE_H
#define TESTS_ZDRAID_SCRIPTED_CORE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qm_memops.h"
#include "qm_sth_mailbox.h"

namespace zd::test {

// A SCSI target the core answers for (lun 0 only).
struct ScriptedTarget {
    bool present = false;
    uint8_t type = 0;       // INQUIRY peripheral type
    std::string model;      // INQUIRY bytes 16-31
    uint32_t sectors = 0;   // disks: 512-byte sectors
    uint8_t* data = nullptr;  // the disk's bytes (kernel virtual memory)
};

// What becomes of a request block the core is handed (message 7).
enum class SrbAction {
    kAnswer,  // emulate the command and complete it at once (message 1002 inside the call)
    kHold,    // keep it: Complete() ends it later
    kRefuse,  // answer 0, the block's status as the policy left it
};

struct MemOpDone {
    uint64_t context;
    uint32_t status;
};

class ScriptedCore {
public:
    static ScriptedCore& Get();

    // No signature: the driver finds no core.
    void HideMailbox();

    // ---- start-up answers ----
    uint32_t controller_memory = 64 * 1024;
    uint32_t srb_area = 692;
    uint32_t tick_ms = 10;
    uint32_t virtual_area = 1 << 20;
    uint32_t cache_area = 1 << 20;
    bool finish_start = true;  // 1003 inside message 4

    // ---- targets (kernel context: the disk's bytes are allocated and cleared) ----
    void AddDisk(uint32_t id, uint32_t sectors, const std::string& model);
    void AddConfigDevice();
    void RemoveTarget(uint32_t id);
    ScriptedTarget& target(uint32_t id) { return targets_[id]; }
    // Frees every target's memory and the core's own (kernel context, after unload).
    void FreeTargets();

    // ---- request blocks ----
    std::function<SrbAction(zd_srb_s*)> srb_policy;
    std::deque<zd_srb_s*>& held() { return held_; }
    // Ends a block with `status` (message 1002); inside a call of the driver only.
    void Complete(zd_srb_s* srb, uint32_t status);
    // Emulates the block's command: sets its status and moves its data.
    void Answer(zd_srb_s* srb);
    // Data moved by message 1009 copies (physical scatter entries) so far.
    uint64_t physical_copies() const { return physical_copies_; }

    // ---- hooks ----
    // Runs inside the next timer message (the driver holds its core lock).
    void AtNextTick(std::function<void()> action) { tick_actions_.push_back(std::move(action)); }
    // Runs inside every message of `code` before the core's own handling.
    void OnMessage(uint32_t code, std::function<void(uint32_t*)> hook) { hooks_[code] = std::move(hook); }

    // ---- messages to the driver (inside a call of the driver) ----
    // Returns the block after the driver handled it.
    uint32_t* Send(uint32_t code, std::initializer_list<std::pair<uint32_t, uint32_t>> words = {});
    // A print: `args` as (value, kind) pairs (1 32-bit, 2 64-bit, 3 text address).
    void Print(uint32_t level, const char* format, std::initializer_list<std::pair<uint64_t, uint64_t>> args = {});
    void MemOp(zd_mem_op_s* record);

    // ---- what the driver sent ----
    uint64_t Received(uint32_t code) const;
    const std::vector<MemOpDone>& mem_ops_done() const { return mem_ops_done_; }
    uint32_t adapter() const { return adapter_; }
    uint32_t controller_memory_address() const { return controller_memory_address_; }
    const uint32_t* register_block() const { return register_block_; }

    // The core's entry, as the mailbox names it.
    static void Entry();

private:
    ScriptedCore() = default;
    void Dispatch(uint32_t* block);
    void StartSrb(uint32_t* block);
    void RunTick();
    // Moves `n` bytes between the core's `buffer` and the block's data at `offset`.
    bool MoveData(zd_srb_s* srb, uint32_t offset, uint8_t* buffer, uint32_t n, bool to_host);
    uint32_t Emulate(zd_srb_s* srb);

    std::map<uint32_t, ScriptedTarget> targets_;
    std::deque<zd_srb_s*> held_;
    std::vector<std::function<void()>> tick_actions_;
    std::map<uint32_t, std::function<void(uint32_t*)>> hooks_;
    std::map<uint32_t, uint64_t> received_;
    std::vector<MemOpDone> mem_ops_done_;
    uint32_t adapter_ = 0;
    uint32_t controller_memory_address_ = 0;
    uint32_t register_block_[QM_MSG_WORDS] = {};
    uint8_t* staging_ = nullptr;  // answers built in kernel memory the driver may check
    uint64_t physical_copies_ = 0;
};

}  // namespace zd::test

#endif
