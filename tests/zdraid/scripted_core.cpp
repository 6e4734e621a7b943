/*
 * Plays the core's half of a mailbox protocol for tests. The driver calls Entry with its block in
 * send_args; Dispatch counts the message, runs the test's hook and then answers by code, while
 * Send and Print go the other way by setting receive_args and calling the driver's
 * receive_function. SCSI request blocks pass from StartSrb to Emulate, and MoveData carries their
 * bytes through the scatter map. Everything hangs off one shared instance. The register message
 * allocates the staging buffer, so it has to come before any INQUIRY, READ CAPACITY or MODE SENSE.
 */
#include "scripted_core.h"

#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <algorithm>
#include <cstring>

namespace zd::test {

constexpr uint32_t kStagingBytes = 64 * 1024;
constexpr uint16_t kVirtual = 0x1000;

}  // namespace zd::test

// The mailbox where the driver's scan finds it (the link layout opens the writable data with
// this section); its entry is filled in before anything is loaded.
extern "C" {
__attribute__((section(".zd_core_mailbox"), used)) QM_OurInterface QM_OurInterfaceStruct = {
    {QM_MAILBOX_SIGNATURE_0, QM_MAILBOX_SIGNATURE_1, QM_MAILBOX_INTERFACE_VERSION, QM_MAILBOX_SIGNATURE_3}, {}, {}, {}, {}};
}

namespace zd::test {
namespace {

struct MailboxEntry {
    // Runs during static initialisation, after the mailbox above it in the same file has its own
    // initial value, so the entry is not overwritten.
    MailboxEntry() { QM_OurInterfaceStruct.send_function = &ScriptedCore::Entry; }
} g_entry;

// SCSI command blocks are big-endian: bytes 00 00 10 00 give 4096. The casts keep the shifts
// unsigned, as a top byte of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One record per copy: the core's own memory, reused (copies are answered inside the call).
zd_mem_op_s g_copy_record;

}  // namespace

ScriptedCore& ScriptedCore::Get() {
    // Allocated and not deleted, so no destructor runs at exit while hooks or held blocks still
    // refer to it.
    static ScriptedCore* core = new ScriptedCore();
    return *core;
}

void ScriptedCore::HideMailbox() { QM_OurInterfaceStruct.Signature[0] = 0; }

void ScriptedCore::AddDisk(uint32_t id, uint32_t sectors, const std::string& model) {
    ScriptedTarget& t = targets_[id];
    // A new id starts with null data; for an id already in use the old bytes must go before the
    // pointer is replaced.
    if (t.data != nullptr) vfree(t.data);
    t.present = true;
    t.type = 0;
    t.model = model;
    t.sectors = sectors;
    t.data = static_cast<uint8_t*>(vmalloc(size_t(sectors) * 512));
    memset(t.data, 0, size_t(sectors) * 512);
}

// Type 3 is a processor device. Its data stays null and its type is not 0, so Emulate refuses
// READ, WRITE and READ CAPACITY for it.
void ScriptedCore::AddConfigDevice() {
    ScriptedTarget& t = targets_[16];
    t.present = true;
    t.type = 3;
    t.model = "Configuration";
}

// Only hides the target: Emulate then answers NO_DEVICE, while the bytes stay allocated until
// AddDisk reuses the id or FreeTargets runs.
void ScriptedCore::RemoveTarget(uint32_t id) { targets_[id].present = false; }

void ScriptedCore::FreeTargets() {
    for (auto& [id, t] : targets_) {
        if (t.data != nullptr) vfree(t.data);
        t.data = nullptr;
        t.sectors = 0;
        t.present = false;
    }
    // Nulling the pointer makes a second call harmless and lets the next register message allocate
    // the buffer again.
    if (staging_ != nullptr) vfree(staging_);
    staging_ = nullptr;
}

void ScriptedCore::Entry() {
    ScriptedCore& core = Get();
    core.Dispatch(QM_OurInterfaceStruct.send_args.get());
}

uint64_t ScriptedCore::Received(uint32_t code) const {
    auto it = received_.find(code);
    return it == received_.end() ? 0 : it->second;
}

uint32_t* ScriptedCore::Send(uint32_t code, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    // One block per nesting depth, as the core keeps one per sender.
    static uint32_t blocks[8][QM_MSG_WORDS];
    static int depth = 0;
    // The driver may call back into Dispatch while handling a message, and that may send again.
    // Each depth gets its own block, so the outer words survive; a ninth level would wrap round to
    // blocks[0]. The returned block holds until the next Send at the same depth.
    uint32_t* block = blocks[depth++ % 8];
    std::memset(block, 0, QM_MSG_WORDS * 4);
    block[0] = code;
    for (const auto& [index, value] : words) block[index] = value;
    QM_OurInterfaceStruct.receive_args = block;
    QM_OurInterfaceStruct.receive_function.get()(block);
    depth--;
    return block;
}

void ScriptedCore::Print(uint32_t level, const char* format, std::initializer_list<std::pair<uint64_t, uint64_t>> args) {
    static uint32_t block[QM_MSG_WORDS];
    std::memset(block, 0, sizeof(block));
    block[0] = ZD_MSG_PRINT;
    uint32_t i = 0;
    for (const auto& [value, kind] : args) {
        // Each argument takes four words: the first has its value in words 2-3 and its kind in
        // 4-5, the second starts at word 6. Ten end at word 41, just below the level in word 42.
        std::memcpy(&block[2 + 4 * i], &value, 8);
        std::memcpy(&block[4 + 4 * i], &kind, 8);
        i++;
    }
    block[42] = level;
    block[43] = i;
    block[45] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format));
    QM_OurInterfaceStruct.receive_args = block;
    QM_OurInterfaceStruct.receive_function.get()(block);
}

void ScriptedCore::MemOp(zd_mem_op_s* record) {
    Send(ZD_MSG_MEM_OP, {{2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record))}});
}

void ScriptedCore::Complete(zd_srb_s* srb, uint32_t status) {
    // The status must be set first, because the driver handles the message inside Send. A held
    // block is not taken off held_ here; the caller does that.
    srb->status = status;
    Send(ZD_MSG_SRB_DONE, {{2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb))}});
}

void ScriptedCore::Dispatch(uint32_t* block) {
    const uint32_t code = block[0];
    received_[code]++;
    auto hook = hooks_.find(code);
    // The hook sees the block before any answer is written and may change its words, but the
    // switch uses the code read earlier.
    if (hook != hooks_.end() && hook->second) hook->second(block);
    switch (code) {
        case ZD_MSG_TEST:
            Send(ZD_MSG_TEST_PASSED);
            break;
        case ZD_MSG_REGISTER:
            // Copied before the answers go into words 7 to 9, so register_block() keeps what the
            // driver sent.
            std::memcpy(register_block_, block, sizeof(register_block_));
            block[7] = controller_memory;
            block[8] = srb_area;
            block[9] = tick_ms;
            if (staging_ == nullptr) staging_ = static_cast<uint8_t*>(vmalloc(kStagingBytes));
            break;
        case ZD_MSG_INIT_CONTROLLER:
            controller_memory_address_ = block[1];
            adapter_ = block[2];
            block[23] = virtual_area;
            block[24] = cache_area;
            break;
        case ZD_MSG_FINAL_INIT:
            if (finish_start) Send(ZD_MSG_INIT_DONE);
            break;
        case ZD_MSG_TIMER:
            RunTick();
            break;
        case ZD_MSG_START_SRB:
            StartSrb(block);
            break;
        case ZD_MSG_MEM_OP_DONE: {
            uint64_t context;
            // The 64-bit context spans words 1 and 2, which need not be 8-byte aligned, hence the
            // memcpy.
            std::memcpy(&context, &block[1], 8);
            mem_ops_done_.push_back({context, block[3]});
            break;
        }
        default:
            break;
    }
}

void ScriptedCore::RunTick() {
    std::vector<std::function<void()>> actions;
    // Swapped out first, so an action that queues another leaves it for the next tick and does not
    // grow the vector being walked.
    actions.swap(tick_actions_);
    for (auto& a : actions) a();
}

void ScriptedCore::StartSrb(uint32_t* block) {
    zd_srb_s* srb = reinterpret_cast<zd_srb_s*>(static_cast<uintptr_t>(block[1]));
    // Answered before the policy is asked, so a test that holds or refuses its blocks does not
    // stall shutdown or flush. Word 2 tells the driver whether the block was taken.
    if (srb->function == ZD_SRB_FUNC_SHUTDOWN || srb->function == ZD_SRB_FUNC_FLUSH) {
        block[2] = 1;
        Complete(srb, ZD_SRB_STS_SUCCESS);
        return;
    }
    const SrbAction action = srb_policy ? srb_policy(srb) : SrbAction::kAnswer;
    switch (action) {
        case SrbAction::kAnswer:
            block[2] = 1;
            Answer(srb);
            Send(ZD_MSG_SRB_DONE, {{2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb))}});
            break;
        case SrbAction::kHold:
            block[2] = 1;
            held_.push_back(srb);
            break;
        case SrbAction::kRefuse:
            block[2] = 0;
            break;
    }
}

void ScriptedCore::Answer(zd_srb_s* srb) { srb->status = Emulate(srb); }

// Skips whole entries until `offset` falls inside one: offset 600 over entries of 512 and 1024
// bytes skips the first and starts 88 bytes into the second, with 936 left there. Returns false if
// the map ends before `n` bytes have moved; what was already copied stays.
bool ScriptedCore::MoveData(zd_srb_s* srb, uint32_t offset, uint8_t* buffer, uint32_t n, bool to_host) {
    const zd_sg_map* map = srb->sg_map.get();
    for (uint32_t i = 0; i < map->sg_count && n > 0; i++) {
        const zd_sg_entry& e = map->Entry(i);
        if (offset >= e.length) {
            offset -= e.length;
            continue;
        }
        const uint32_t here = std::min(n, e.length - offset);
        const uint64_t address = e.address + offset;
        // The top four bits of the memory id decide: 0x1000 to 0x1FFF means the address can be
        // used directly.
        if ((map->memory_id & 0xF000) == kVirtual) {
            uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
            if (to_host)
                std::memcpy(p, buffer, here);
            else
                std::memcpy(buffer, p, here);
        } else {
            // Memory only the driver reaches: a copy it carries out inside this call.
            zd_mem_op_s& r = g_copy_record;
            // The record is reused, so a status of 1 left by the last copy would otherwise pass
            // for success.
            std::memset(&r, 0, sizeof(r));
            r.opcode = ZD_MEM_COPY;
            const uint64_t mine = reinterpret_cast<uintptr_t>(buffer);
            r.dst_address = to_host ? address : mine;
            r.src_address = to_host ? mine : address;
            r.dst_memory_id = to_host ? map->memory_id : kVirtual;
            r.src_memory_id = to_host ? kVirtual : map->memory_id;
            r.count = here;
            MemOp(&r);
            physical_copies_ += here;
            if (r.status != 1) return false;
        }
        buffer += here;
        n -= here;
        offset = 0;
    }
    return n == 0;
}

uint32_t ScriptedCore::Emulate(zd_srb_s* srb) {
    if (srb->function != ZD_SRB_FUNC_SCSI) return ZD_SRB_STS_SUCCESS;
    auto it = targets_.find(srb->target);
    if (it == targets_.end() || !it->second.present) return ZD_SRB_STS_NO_DEVICE;
    if (srb->lun != 0) return ZD_SRB_STS_INVALID_LUN;
    ScriptedTarget& t = it->second;
    const uint8_t* c = srb->cdb.get();
    uint8_t* out = staging_;
    switch (c[0]) {
        case 0x00:  // TEST UNIT READY
        case 0x35:  // SYNCHRONIZE CACHE
            return ZD_SRB_STS_SUCCESS;
        case 0x12: {  // INQUIRY
            std::memset(out, 0, 56);
            out[0] = t.type;
            out[2] = 5;
            out[3] = 2;
            // Additional length counts the bytes after byte 4: 56 - 5 = 51.
            out[4] = 51;
            std::memcpy(out + 8, "QUILLMAR", 8);
            // Text fields are padded with spaces, not zeros: "Array 01" is followed by eight.
            std::memset(out + 16, ' ', 16);
            std::memcpy(out + 16, t.model.data(), std::min<size_t>(16, t.model.size()));
            std::memcpy(out + 32, "V1.1", 4);
            const uint32_t n = std::min<uint32_t>({srb->data_len, c[4], 56});
            return MoveData(srb, 0, out, n, true) ? ZD_SRB_STS_SUCCESS : ZD_SRB_STS_UNSUPPORTED;
        }
        case 0x25: {  // READ CAPACITY(10)
            if (t.type != 0 || srb->data_len < 8) return ZD_SRB_STS_UNSUPPORTED;
            // The command reports the last block's address, not the count: 4096 sectors give 4095.
            PutBe32(out, t.sectors - 1);
            PutBe32(out + 4, 512);
            return MoveData(srb, 0, out, 8, true) ? ZD_SRB_STS_SUCCESS : ZD_SRB_STS_UNSUPPORTED;
        }
        case 0x1A: {  // MODE SENSE(6): page 3 only, as the core answers it
            if ((c[2] & 0x3F) != 3) return ZD_SRB_STS_UNSUPPORTED;
            std::memset(out, 0, 28);
            // The length byte leaves itself out, so 28 bytes give 27. Page 3 follows the 4-byte
            // header directly: 4 + 2 + 22 = 28.
            out[0] = 27;
            out[4] = 3;
            out[5] = 22;
            const uint32_t n = std::min<uint32_t>({srb->data_len, c[4], 28});
            return MoveData(srb, 0, out, n, true) ? ZD_SRB_STS_SUCCESS : ZD_SRB_STS_UNSUPPORTED;
        }
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            if (t.data == nullptr) return ZD_SRB_STS_UNSUPPORTED;
            const uint32_t lba = Be32(c + 2);
            const uint32_t count = (uint32_t(c[7]) << 8) | c[8];
            // Added in 64 bits, since lba 0xFFFFFFFF plus 1 would wrap to 0 and pass. The count is
            // at most 65535, so count * 512 fits in 32 bits.
            if (uint64_t(lba) + count > t.sectors || count * 512 > srb->data_len) return ZD_SRB_STS_BAD_LENGTH;
            return MoveData(srb, 0, t.data + size_t(lba) * 512, count * 512, c[0] == 0x28) ? ZD_SRB_STS_SUCCESS
                                                                                         : ZD_SRB_STS_UNSUPPORTED;
        }
        default:
            return ZD_SRB_STS_UNSUPPORTED;
    }
}

}  // namespace zd::test
