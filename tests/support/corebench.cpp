// The deterministic core test bench: the host's side of the mailbox.
#include "zd/corebench.h"

#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corebench_machine.h"
#include "sim/machine_control.h"
#include "zd/lowstack.h"

// The marker the host's scan starts from: one byte in the section that the core's link
// layout places at the end of the program's read-only data, so that the scan crosses only
// the relocated-read-only data before it reaches the core's mailbox.
asm(R"(
    .pushsection .zd_scan_marker,"a",@progbits
    .globl zd_corebench_scan_marker
    .type zd_corebench_scan_marker, @object
zd_corebench_scan_marker:
    .byte 0xc3
    .size zd_corebench_scan_marker, 1
    .popsection
)");
// The scan takes its starting point from this symbol's address, which MailboxScanStart rounds down
// to a word boundary.
extern "C" const uint8_t zd_corebench_scan_marker;

namespace zd::test {

namespace {
// Receive gets nothing but a block pointer from the core, so it finds its bench here. The
// constructor sets this as its last step and the destructor clears it last.
CoreBench* g_bench = nullptr;

// Memory-operation record (message 1009) as the host sees it, by 32-bit word.
enum MemOpWord : uint32_t {
    kMemOpContext = 1,  // words 1-2
    kMemOpOpcode = 3,
    // ServeMemOp writes 1 for done and 0 for refused. A queued list operation also holds 0 until
    // DoListOperation stores its result.
    kMemOpStatus = 4,
    // A list operation keeps a 32-bit pointer to its command in this one word, while copy and
    // clear read a 64-bit address from here, low word first.
    kMemOpCommand = 5,  // list operations; copy and clear: destination (words 5-6)
    kMemOpSource = 7,   // copy: source (words 7-8); clear: memory id (low half of word 7)
    kMemOpClearCount = 8,
    kMemOpDstId = 9,
    kMemOpSrcId = 10,
    kMemOpCount = 11,
};
// Clear and copy finish inside ServeMemOp. The three list operations are queued there and answered
// later through MemOpDone.
enum MemOpCode : uint32_t { kXorList = 1, kMoveList = 2, kCompareList = 3, kClear = 4, kCopy = 5 };

// Low word first: words 0x1000 and 0x1 give 0x100001000. The cast comes before the shift because
// shifting a 32-bit value by 32 is undefined.
uint64_t Word64(const uint32_t* w, uint32_t i) { return w[i] | static_cast<uint64_t>(w[i + 1]) << 32; }

// Half-open: hi is the first address past the segment.
struct Range {
    uintptr_t lo, hi;
};

// Callback for dl_iterate_phdr, where a nonzero return ends the iteration, so no shared library's
// segments reach the list.
int CollectProgramSegments(dl_phdr_info* info, size_t, void* data) {
    auto* ranges = static_cast<std::vector<Range>*>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // p_vaddr is relative to the load address, so a position-independent program needs
        // dlpi_addr added to get real addresses.
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        ranges->push_back({lo, lo + ph.p_memsz});
    }
    return 1;  // the first object reported is the program itself
}

// Reads image memory without the sanitizer: the scan crosses other objects' redzones.
__attribute__((no_sanitize("address"))) bool SignatureAt(uintptr_t a) {
    // Up to 16 bytes are read from here, so the caller must keep a + 16 inside a mapped segment.
    auto* w = reinterpret_cast<const volatile uint32_t*>(a);
    return w[0] == QM_MAILBOX_SIGNATURE_0 && w[1] == QM_MAILBOX_SIGNATURE_1 &&
           w[2] == QM_MAILBOX_INTERFACE_VERSION && w[3] == QM_MAILBOX_SIGNATURE_3;
}

// Formats in two passes, one to measure and one to write. Each pass uses up its va_list, hence the
// copy. A formatting error gives an empty string.
std::string Printf(const char* spec, ...) {
    va_list args, copy;
    va_start(args, spec);
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(nullptr, 0, spec, copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size includes the terminator, which lands on the null that std::string already keeps
    // after its last character.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, spec, args);
#pragma GCC diagnostic pop
    va_end(copy);
    va_end(args);
    return out;
}

// A position in a chain of scatter lists, as the host walks it.
struct Cursor {
    QM_AddrList* list;
    uint32_t element;
    // In bytes, and it may point past the current element until Settle carries it over. With
    // elements of 512 and 1024 bytes, offset 600 becomes element 1, offset 88.
    uint32_t offset;

    // Moves past used-up elements and lists; false at the end of the chain.
    bool Settle() {
        while (list != nullptr) {
            // Empty lists are passed here too. The offset is kept across the change of list, so a
            // start offset may span several lists.
            if (element >= list->MemAddrCount) {
                list = list->pMoreAddr;
                element = 0;
                continue;
            }
            const uint32_t size = list->pAddr[element].Size;
            // An element of size zero also lands here and is skipped with the offset unchanged.
            if (offset >= size) {
                offset -= size;
                element++;
                continue;
            }
            return true;
        }
        return false;
    }
    // Valid only after Settle returned true, and then above zero, which is what keeps the list
    // walk moving forward.
    uint32_t Left() const { return list->pAddr[element].Size - offset; }
    uint64_t Address() const { return list->pAddr[element].PhysicalAddr + offset; }
};
}  // namespace

uintptr_t MailboxScanStart() {
    return reinterpret_cast<uintptr_t>(&zd_corebench_scan_marker) & ~static_cast<uintptr_t>(3);
}

// Returns the lowest matching address, since the segments are visited in ascending order. maxWords
// is counted from the marker and includes gaps between segments: 1024 words end the search 4096
// bytes after the start.
QM_OurInterface* FindCoreMailbox(uint32_t maxWords) {
    std::vector<Range> ranges;
    dl_iterate_phdr(CollectProgramSegments, &ranges);
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
    const uintptr_t start = MailboxScanStart();
    const uintptr_t end = start + static_cast<uintptr_t>(maxWords) * 4;
    for (const Range& r : ranges) {
        // Clips the segment to the search window and rounds up to a word. A segment wholly outside
        // the window ends up with lo at or above hi, and the loop below does not run.
        const uintptr_t lo = (std::max(r.lo, start) + 3) & ~static_cast<uintptr_t>(3);
        const uintptr_t hi = std::min(r.hi, end);
        // The signature check reads four words, so the last candidate begins 16 bytes before the
        // end. Gaps between segments may be unmapped and are not read.
        for (uintptr_t a = lo; a + 16 <= hi; a += 4)
            if (SignatureAt(a)) return reinterpret_cast<QM_OurInterface*>(a);
    }
    return nullptr;
}

CoreBench::CoreBench(const BenchOptions& options) : options_(options) {
    if (g_bench != nullptr) {
        std::fprintf(stderr, "CoreBench: only one bench may be attached to the core\n");
        std::abort();
    }
    mailbox_ = FindCoreMailbox();
    if (mailbox_ == nullptr) {
        std::fprintf(stderr, "CoreBench: the core's mailbox was not found in the image\n");
        std::abort();
    }
    // This is the core's way back to the host. It is set before g_bench, which works because
    // nothing enters the core until the constructor is done.
    mailbox_->receive_function = &CoreBench::Receive;
    next_tick_at_ = timer_interval_ms_ * kBenchMilli;
    g_bench = this;
}

// Detaches the core first and then releases the memory. Everything from HostAlloc and AreaAlloc
// lives until here, so the core may keep pointers to it for the whole life of the bench.
CoreBench::~CoreBench() {
    mailbox_->receive_function = nullptr;
    for (void* p : low_blocks_) LowFree(p);
    for (void* p : kernel_blocks_) machine::KernelFree(p);
    for (void* p : virtual_areas_) machine::VirtualFree(p);
    g_bench = nullptr;
}

CoreBench* CoreBench::Current() { return g_bench; }

// ---- host to core ---------------------------------------------------------------------------

BenchNanos CoreBench::Now() const { return OnMachine() ? sim::Now() : clock_.Now(); }

// A time that has passed is ignored, so the clock does not run backwards. On the machine the wait
// is rounded up to whole microseconds, so it does not ask for less than the distance to t.
void CoreBench::AdvanceTo(BenchNanos t) {
    const BenchNanos now = Now();
    if (t <= now) return;
    if (OnMachine())
        machine::BusyWaitMicroseconds(static_cast<uint32_t>((t - now + kBenchMicro - 1) / kBenchMicro));
    else
        clock_.AdvanceTo(t);
}

// The bench owns the result and frees it in its destructor. Off the machine it comes from
// LowAlloc, because block addresses travel to the core as 32-bit values.
void* CoreBench::HostAlloc(size_t bytes) {
    if (OnMachine()) {
        void* p = machine::KernelAlloc(bytes);
        if (p == nullptr) {
            std::fprintf(stderr, "CoreBench: no kernel memory for %zu bytes\n", bytes);
            std::abort();
        }
        kernel_blocks_.push_back(p);
        return p;
    }
    void* p = LowAlloc(bytes, 64);
    low_blocks_.push_back(p);
    return p;
}

// Off the machine, physical and virtual addresses are the same number, which Resolve and
// ServeMapMem rely on as well when no hook is set.
uint64_t CoreBench::PhysicalAddressOf(const void* p) const {
    return OnMachine() ? machine::PhysicalAddressOf(p) : reinterpret_cast<uintptr_t>(p);
}

// Like HostAlloc, but for the large areas handed over by FinalInit: 4096-byte alignment off the
// machine, kernel virtual memory on it.
void* CoreBench::AreaAlloc(size_t bytes) {
    if (!OnMachine()) {
        void* p = LowAlloc(bytes, 4096);
        low_blocks_.push_back(p);
        return p;
    }
    void* p = machine::VirtualAlloc(bytes);
    if (p == nullptr) {
        std::fprintf(stderr, "CoreBench: no virtual memory for %zu bytes\n", bytes);
        std::abort();
    }
    virtual_areas_.push_back(p);
    return p;
}

// The block stays allocated until the bench ends, so a test can read the core's answers from it
// long after Send returned.
uint32_t* CoreBench::NewBlock(uint32_t code) {
    auto* block = static_cast<uint32_t*>(HostAlloc(QM_MSG_WORDS * sizeof(uint32_t)));
    block[0] = code;
    return block;
}

// Every call into the core goes through here. It must come from outside a receive and from a stack
// below 4 GiB. The block is returned so that callers can read the words the core wrote back.
uint32_t* CoreBench::Send(uint32_t* block) {
    if (in_receive_) {
        std::fprintf(stderr, "CoreBench: a host never calls the core from inside its receive function\n");
        std::abort();
    }
    // The address of a local variable shows where the current stack lies.
    int probe = 0;
    if (reinterpret_cast<uintptr_t>(&probe) > 0xFFFFFFFFu) {
        std::fprintf(stderr, "CoreBench: host calls must run on a low stack (RunBoot, RunOnLowStack)\n");
        std::abort();
    }
    // An entry address that small is an offset from the mailbox.
    uintptr_t entry = mailbox_->send_function.raw();
    // For example, 0x240 becomes the mailbox address plus 0x240, while a larger value is taken as
    // the absolute entry address.
    if (entry <= 0xFFFFF) entry += reinterpret_cast<uintptr_t>(mailbox_);
    // The entry takes no parameters; the core picks up its block from the mailbox, so this must be
    // stored before the call.
    mailbox_->send_args = block;
    depth_++;
    reinterpret_cast<void (*)()>(entry)();
    depth_--;
    // Completing a list operation is itself a Send, which is barred during a receive. The queue
    // therefore waits until the outermost call has left the core.
    if (depth_ == 0 && options_.auto_complete_mem_ops) DeliverMemOps();
    return block;
}

// Each pair is a word index and its value. Index 0 holds the message code and is already filled
// in.
uint32_t* CoreBench::Send(uint32_t code, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    uint32_t* block = NewBlock(code);
    for (const auto& [index, value] : words) block[index] = value;
    return Send(block);
}

void CoreBench::Test() { Send(ZD_MSG_TEST); }

uint32_t* CoreBench::Register(uint32_t printLevel, uint32_t maxSgEntries) {
    return Send(ZD_MSG_REGISTER,
                {{5, maxSgEntries}, {6, printLevel}, {10, 1}, {11, 0xFFFFFFFFu}, {12, 0xFFFFFFFFu}});
}

uint32_t* CoreBench::InitController(const zd_init_controller_s& controller) {
    uint32_t* block = NewBlock(ZD_MSG_INIT_CONTROLLER);
    // The structure starts at word 1, right after the code, and must fit in the remaining
    // QM_MSG_WORDS - 1 words.
    std::memcpy(&block[1], &controller, sizeof(controller));
    return Send(block);
}

uint32_t* CoreBench::FinalInit(uint32_t virtualBytes, uint32_t cacheBytes, uint32_t timerIntervalMs) {
    void* virtualArea = AreaAlloc(virtualBytes);
    void* cacheArea = AreaAlloc(cacheBytes);
    cache_area_ = cacheArea;
    cache_area_bytes_ = cacheBytes;
    // The hook runs before the message is sent, so a test can fill the cache area with contents
    // that the core then finds at start-up.
    if (PrepareCacheArea) PrepareCacheArea(cacheArea, cacheBytes);
    SetTimerPeriod(timerIntervalMs);
    return Send(ZD_MSG_FINAL_INIT, {{1, QM_PtrToU32(virtualArea)},
                                    {2, QM_PtrToU32(cacheArea)},
                                    {3, virtualBytes},
                                    {4, cacheBytes},
                                    {5, QM_MEMID_KERNEL_VIRTUAL | QM_MEMID_KERNEL_VIRTUAL << 16},
                                    {6, timerIntervalMs}});
}

void CoreBench::Interrupt() { Send(ZD_MSG_INTERRUPT); }

// Returns word 2 as the core left it. Completion is reported separately by ZD_MSG_SRB_DONE, which
// DefaultService collects in completed_srbs_.
uint32_t CoreBench::StartSrb(zd_srb_s* srb) { return Send(ZD_MSG_START_SRB, {{1, QM_PtrToU32(srb)}})[2]; }

// The context goes back unchanged, split low word first to match Word64.
void CoreBench::MemOpDone(uint64_t context, uint32_t status) {
    Send(ZD_MSG_MEM_OP_DONE,
         {{1, static_cast<uint32_t>(context)}, {2, static_cast<uint32_t>(context >> 32)}, {3, status}});
}

// Counts the new period from now, so a tick that was pending under the old period is dropped.
void CoreBench::SetTimerPeriod(uint32_t ms) {
    timer_interval_ms_ = ms;
    next_tick_at_ = Now() + ms * kBenchMilli;
}

// With a period of 100 ms, a tick due at 200 ms whose service delays 30 ms puts the next one at
// 330 ms. Late ticks are not made up for.
void CoreBench::Tick() {
    AdvanceTo(next_tick_at_);
    Send(ZD_MSG_TIMER);
    // The host re-arms its timer one period after the tick was served.
    next_tick_at_ = Now() + timer_interval_ms_ * kBenchMilli;
}

void CoreBench::Ticks(uint32_t count) {
    for (uint32_t i = 0; i < count; i++) Tick();
}

// A tick due exactly at the target still runs. With 100 ms periods armed at 0, running for 250 ms
// ticks at 100 and 200 and then moves to 250. Delays inside a tick can carry the clock past the
// target.
void CoreBench::RunFor(BenchNanos d) {
    const BenchNanos target = Now() + d;
    while (next_tick_at_ <= target) Tick();
    AdvanceTo(target);
}

// ---- core to host ---------------------------------------------------------------------------

void CoreBench::SetHandler(uint32_t code, Handler handler) { handlers_[code] = std::move(handler); }
// Observers add up and run in the order they were added, ahead of the handler or default service.
// They see a message but do not replace its service.
void CoreBench::OnReceive(Handler observer) { observers_.push_back(std::move(observer)); }

// Serve notes the code before any handler runs, so messages taken over by SetHandler are counted
// as well.
size_t CoreBench::CountReceived(uint32_t code) const {
    return static_cast<size_t>(std::count(received_codes_.begin(), received_codes_.end(), code));
}

std::string CoreBench::PrintedText() const { return PrintedText(UINT32_MAX); }

// The level limit is inclusive. Texts are joined without separators, so a search can match a line
// that the core printed in several pieces.
std::string CoreBench::PrintedText(uint32_t maxLevel) const {
    std::string all;
    for (const BenchPrint& p : prints_)
        if (p.level <= maxLevel) all += p.text;
    return all;
}

bool CoreBench::Printed(std::string_view needle) const {
    return PrintedText().find(needle) != std::string::npos;
}

// Unlike Printed, this ignores text whose level is above kKernelLogLevel.
bool CoreBench::Logged(std::string_view needle) const {
    return PrintedText(kKernelLogLevel).find(needle) != std::string::npos;
}

// A static function, because the core calls a plain function pointer that carries no object.
void CoreBench::Receive(uint32_t* block) {
    CoreBench* bench = g_bench;
    if (bench == nullptr) {
        std::fprintf(stderr, "CoreBench: the core sent message %u with no bench attached\n", block[0]);
        std::abort();
    }
    bench->Serve(block);
}

void CoreBench::Serve(uint32_t* block) {
    EXPECT_EQ(mailbox_->receive_args.get(), block) << "the core must name its block in mailbox word 7";
    // The old value is restored at the end, so a nested receive does not clear the flag while the
    // outer one is still running.
    const bool outer = in_receive_;
    in_receive_ = true;
    received_codes_.push_back(block[0]);
    // An observer must not add another one from here, since push_back may move the vector this
    // loop is walking.
    for (const Handler& observer : observers_) observer(block);
    auto it = handlers_.find(block[0]);
    if (it != handlers_.end())
        it->second(block);
    else
        DefaultService(block);
    in_receive_ = outer;
}

// Also the fallback for replaced handlers: one that only wants to wrap the usual service can call
// this itself.
void CoreBench::DefaultService(uint32_t* block) {
    switch (block[0]) {
        case ZD_MSG_TEST_PASSED:
        case ZD_MSG_NOP:
        case ZD_MSG_UNMAP_MEM:
            break;
        case ZD_MSG_PRINT:
            ServePrint(block);
            break;
        case ZD_MSG_SRB_DONE:
            completed_srbs_.push_back(block[2]);
            break;
        case ZD_MSG_INIT_DONE:
            init_done_++;
            break;
        case ZD_MSG_EVENT:
            events_.emplace_back(block[2], block[3] & 0xFF);
            break;
        case ZD_MSG_MAP_MEM:
            ServeMapMem(block);
            break;
        case ZD_MSG_DELAY:
            // The host busy-waits while it holds the core: virtual time moves, no tick runs.
            delayed_us_ += block[2];
            if (OnMachine())
                machine::BusyWaitMicroseconds(block[2]);
            else
                clock_.Advance(block[2] * kBenchMicro);
            break;
        case ZD_MSG_MEM_OP:
            ServeMemOp(block);
            break;
        default:
            prints_.push_back({4, Printf("zd_receive_msg: unknown msg type 0x%x\n", block[0])});
            if (options_.fail_on_unknown_message) ADD_FAILURE() << "the core sent unknown message " << block[0];
            break;
    }
}

// The argument slots start at word 2 and take four words each, so ten slots end at word 41, just
// before the level in word 42. That is why the count is capped at 10.
void CoreBench::ServePrint(uint32_t* block) {
    const uint32_t level = block[42];
    const uint32_t slots = std::min<uint32_t>(block[43], 10);
    const char* format = QM_U32ToPtr<const char>(block[45]);
    if (format == nullptr) {
        prints_.push_back({4, "zd_msg_print: NULL fmt\n"});
        return;
    }
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < slots && words.size() < 20; i++) {
        const uint32_t* slot = &block[2 + 4 * i];
        // A slot with a nonzero last word adds nothing, and the arguments after it move up.
        if (slot[3] != 0) continue;
        // Kind 2 carries 64 bits as two words, kinds 1 and 3 one word. Slots (5, 0, kind 2) and
        // (7, kind 1) give 5, 0, 7, which fits "%llu %u".
        if (slot[2] == 2) {
            words.push_back(slot[0]);
            words.push_back(slot[1]);
        } else if (slot[2] == 1 || slot[2] == 3) {
            words.push_back(slot[0]);
        }
    }
    prints_.push_back({level, FormatWords(format, words)});
}

// Turns the address in words 10-11 into a bus address in words 2-3. Word 6 holds the length on
// entry and the length actually covered on return.
void CoreBench::ServeMapMem(uint32_t* block) {
    const uint64_t address = Word64(block, 10);
    uint32_t length = block[6];
    uint64_t bus = 0;
    // Only the top four bits of the low half select the type, so 0x1234 counts as 0x1000.
    switch (block[12] & 0xF000) {
        case 0x2000:
            bus = address;
            break;
        case 0x1000:
            if (VirtualToBus) {
                bus = VirtualToBus(address);
            } else if (OnMachine()) {
                uint32_t contiguous = 0;
                bus = machine::MapVirtual(address, length, &contiguous);
                if (bus == machine::kNoPhysical) {
                    prints_.push_back({3, Printf("zd_msg_map_mem: invalid address range: 0x%llx len %d\n",
                                                 static_cast<unsigned long long>(address), length)});
                    bus = 0;
                }
                // The range may be scattered in physical memory; the core is told how much of it
                // the returned bus address covers.
                length = contiguous;
            } else {
                bus = address;
            }
            break;
        default:
            ADD_FAILURE() << "zd_msg_map_mem: invalid memory type " << std::hex << block[12];
            length = 0;
            break;
    }
    block[2] = static_cast<uint32_t>(bus);
    block[3] = static_cast<uint32_t>(bus >> 32);
    block[6] = length;
}

// Gives a pointer the host can use: type 0x1000 is already virtual, type 0x2000 goes through the
// hook, the machine or the identity mapping, in that order. Null means the operation cannot be
// done, and callers turn it into status 0.
void* CoreBench::Resolve(uint64_t address, uint16_t memoryId, uint32_t bytes) {
    void* p = nullptr;
    switch (memoryId & 0xF000) {
        case 0x1000:
            p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
            break;
        case 0x2000:
            if (PhysicalToVirtual)
                p = PhysicalToVirtual(address);
            else if (OnMachine())
                p = machine::PhysicalToVirtual(address);
            else
                p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
            break;
        default:
            ADD_FAILURE() << "memory operation with memory id 0x" << std::hex << memoryId;
            return nullptr;
    }
    if (p == nullptr && bytes != 0) ADD_FAILURE() << "memory operation on address 0x" << std::hex << address;
    return p;
}

// Clear and copy are carried out at once and their status is final on return. List operations are
// put in the queue that DeliverMemOps empties.
void CoreBench::ServeMemOp(uint32_t* block) {
    uint32_t* record = QM_U32ToPtr<uint32_t>(block[2]);
    const uint32_t opcode = record[kMemOpOpcode];
    record[kMemOpStatus] = 1;
    switch (opcode) {
        case kClear: {
            const uint32_t count = record[kMemOpClearCount];
            void* dst = Resolve(Word64(record, kMemOpCommand), record[kMemOpSource] & 0xFFFF, count);
            if (dst != nullptr)
                std::memset(dst, 0, count);
            else
                record[kMemOpStatus] = 0;
            break;
        }
        case kCopy: {
            const uint32_t count = record[kMemOpCount];
            void* dst = Resolve(Word64(record, kMemOpCommand), record[kMemOpDstId] & 0xFFFF, count);
            void* src = Resolve(Word64(record, kMemOpSource), record[kMemOpSrcId] & 0xFFFF, count);
            if (dst != nullptr && src != nullptr)
                std::memmove(dst, src, count);
            else
                record[kMemOpStatus] = 0;
            break;
        }
        case kXorList:
        case kMoveList:
        case kCompareList:
            record[kMemOpStatus] = 0;  // answered with message 11
            // The queue holds the pointer, not a copy, so the core's record must stay valid until
            // its completion is sent.
            pending_mem_ops_.push_back(record);
            break;
        default:
            prints_.push_back({3, Printf("zd_msg_mem_op: Invalid memory operation- %d\n", opcode)});
            record[kMemOpStatus] = 0;
            break;
    }
    // The status is the one at this moment: a list operation is logged with 0 even if it succeeds
    // later.
    mem_ops_.push_back({opcode, Word64(record, kMemOpContext), record[kMemOpStatus]});
}

void CoreBench::DeliverMemOps() {
    if (delivering_) return;  // completions that start more list operations are served in turn
    delivering_ = true;
    while (!pending_mem_ops_.empty()) {
        // Operations are completed in the order they were requested. MemOpDone enters the core
        // again, and whatever that queues goes to the back and is reached by this same loop.
        uint32_t* record = pending_mem_ops_.front();
        pending_mem_ops_.pop_front();
        DoListOperation(record);
        MemOpDone(Word64(record, kMemOpContext), record[kMemOpStatus]);
    }
    delivering_ = false;
}

// Leaves 1 in the record for success, 0 for an operation that could not be carried out, or a
// QM_STS code when the data failed the requested check.
void CoreBench::DoListOperation(uint32_t* record) {
    const uint32_t opcode = record[kMemOpOpcode];
    auto* command = QM_U32ToPtr<QM_MidCommands>(record[kMemOpCommand]);
    uint32_t status = 1;
    // Moves are served in any case; XOR and compare need the bench option.
    if (opcode != kMoveList && !options_.serve_xor_and_compare) {
        prints_.push_back({3, Printf("zd_msg_mem_op: Unsupported memory operation- %d\n", opcode)});
        record[kMemOpStatus] = 0;
        return;
    }
    // Walks several chains together in pieces bounded by the nearest element end.
    auto walk = [&](std::vector<Cursor>& cursors, uint32_t bytes,
                    const std::function<bool(std::vector<uint8_t*>&, uint32_t)>& piece) {
        std::vector<uint8_t*> ptrs(cursors.size());
        while (bytes > 0) {
            // The piece is cut to the shortest remainder. With destination elements of 512 and 512
            // bytes and source elements of 300 and 724, the pieces are 300, 212 and 512.
            uint32_t n = bytes;
            for (Cursor& c : cursors) {
                // A chain that ends before all bytes are covered makes the walk fail.
                if (!c.Settle()) return false;
                n = std::min(n, c.Left());
            }
            for (size_t i = 0; i < cursors.size(); i++) {
                ptrs[i] = static_cast<uint8_t*>(Resolve(cursors[i].Address(), cursors[i].list->MemoryId, n));
                if (ptrs[i] == nullptr) return false;
            }
            // A piece may stop the walk early without making it a failure; the compare below uses
            // this at the first difference.
            if (!piece(ptrs, n)) return true;
            for (Cursor& c : cursors) c.offset += n;
            bytes -= n;
        }
        return true;
    };

    switch (opcode) {
        case kMoveList: {
            const QM_MemMoveListCommand& m = command->QM_MemMoveList;
            // Cursor 0 is the destination and cursor 1 the source, matching p[0] and p[1] in the
            // callback.
            std::vector<Cursor> c = {{m.pDstList, m.DstElement, m.DstOffset}, {m.pSrcList, m.SrcElement, m.SrcOffset}};
            if (!walk(c, m.SectorCount * 512, [](std::vector<uint8_t*>& p, uint32_t n) {
                    std::memmove(p[0], p[1], n);
                    return true;
                }))
                status = 0;
            break;
        }
        case kXorList: {
            const QM_MemXorListCommand& x = command->QM_MemXorList;
            // The destination comes first and the sources follow, all starting at the same byte
            // offset.
            std::vector<Cursor> c = {{x.pDstList, 0, x.OffsetStart}};
            for (uint32_t i = 0; i < x.SourceArrayCount; i++) c.push_back({x.pSrcListArray[i], 0, x.OffsetStart});
            // Gathered over all pieces, so the zero check after the walk covers the whole result.
            bool nonZero = false;
            const bool set = (x.Flags & QM_XOR_SET_DESTINATION) != 0;
            if (!walk(c, x.SectorCount * 512, [&](std::vector<uint8_t*>& p, uint32_t n) {
                    for (uint32_t j = 0; j < n; j++) {
                        // Without the set flag the old destination byte takes part. For
                        // destination 0x0F and sources 0xF0 and 0xFF, the result is 0x0F with the
                        // flag and 0x00 without it.
                        uint8_t acc = set ? 0 : p[0][j];
                        for (size_t s = 1; s < p.size(); s++) acc ^= p[s][j];
                        p[0][j] = acc;
                        nonZero |= acc != 0;
                    }
                    return true;
                }))
                status = 0;
            else if ((x.Flags & QM_XOR_CHECK_ZERO) && nonZero)
                status = QM_STS_XOR_RESULT_NOT_ZERO;
            break;
        }
        case kCompareList: {
            const QM_MemCompareListCommand& m = command->QM_MemCompareList;
            // Comparing each list with its predecessor is enough to show that all are equal. The
            // loop ends at the first mismatch or failure, and fewer than two lists count as equal.
            for (uint32_t i = 1; i < m.ArrayCount && status == 1; i++) {
                std::vector<Cursor> c = {{m.pMemListArray[i - 1], 0, m.OffsetStart}, {m.pMemListArray[i], 0, m.OffsetStart}};
                bool equal = true;
                if (!walk(c, m.SectorCount * 512, [&](std::vector<uint8_t*>& p, uint32_t n) {
                        equal = std::memcmp(p[0], p[1], n) == 0;
                        return equal;
                    }))
                    status = 0;
                else if (!equal)
                    status = QM_STS_COMPARE_NO_MATCH;
            }
            break;
        }
        default:
            status = 0;
            break;
    }
    record[kMemOpStatus] = status;
}

// The arguments arrive as 32-bit words, not as host varargs, so each conversion takes its own
// words and is then formatted separately through Printf.
std::string CoreBench::FormatWords(const char* format, const std::vector<uint32_t>& words) {
    size_t next = 0;
    // A format that asks for more words than were sent gets zeros.
    auto word = [&]() -> uint32_t { return next < words.size() ? words[next++] : 0; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    for (const char* p = format; *p != '\0'; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        std::string spec = "%";
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec += *p++;
        if (*p == '*') {
            // The star is replaced by the number itself: "%*d" with words 6 and 42 is formatted as
            // "%6lld" of 42. A negative width becomes a minus sign, which means left-aligned.
            spec += std::to_string(static_cast<int32_t>(word()));
            p++;
        }
        while (isDigit(*p)) spec += *p++;
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') {
                spec += std::to_string(static_cast<int32_t>(word()));
                p++;
            }
            while (isDigit(*p)) spec += *p++;
        }
        // Set for ll, L, q and I64, which take two words. The other length modifiers are dropped
        // and take one, and the host's own ll is added when the value is formatted.
        bool wide = false;
        if (p[0] == 'l' && p[1] == 'l') {
            wide = true;
            p += 2;
        } else if (*p == 'L' || *p == 'q') {
            wide = true;
            p++;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            wide = true;
            p += 3;
        } else if (*p == 'l' || *p == 'z' || *p == 't' || *p == 'j') {
            p++;
        } else {
            while (*p == 'h') p++;
        }
        const char conv = *p;
        // The format ended inside a conversion. Its raw text is kept, and leaving the loop here
        // stops p from stepping past the terminator.
        if (conv == '\0') {
            out += start;
            break;
        }
        switch (conv) {
            case '%':
                out += '%';
                break;
            case 'd':
            case 'i': {
                // Read in its own statement so that the low word is surely taken before the high
                // one. A narrow value is sign-extended: 0xFFFFFFFF prints as -1.
                const uint32_t lo = word();
                const int64_t v = wide ? static_cast<int64_t>(lo | static_cast<uint64_t>(word()) << 32)
                                       : static_cast<int32_t>(lo);
                out += Printf((spec + "lld").c_str(), static_cast<long long>(v));
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                // Zero-extended, unlike %d: 0xFFFFFFFF prints as 4294967295.
                const uint32_t lo = word();
                const uint64_t v = wide ? lo | static_cast<uint64_t>(word()) << 32 : lo;
                out += Printf((spec + "ll" + conv).c_str(), static_cast<unsigned long long>(v));
                break;
            }
            case 'c':
                out += Printf((spec + "c").c_str(), static_cast<int>(static_cast<char>(word())));
                break;
            case 's': {
                const char* s = QM_U32ToPtr<const char>(word());
                out += Printf((spec + "s").c_str(), s != nullptr ? s : "(null)");
                break;
            }
            case 'p':
                out += Printf("0x%08x", word());
                break;
            default:
                // An unknown conversion is copied as written, from the percent sign through the
                // conversion letter.
                out.append(start, static_cast<size_t>(p - start + 1));
                break;
        }
    }
    return out;
}

// ---- boots ----------------------------------------------------------------------------------

BootResult RunBoot(const std::function<void(CoreBench&)>& body, const BenchOptions& options) {
    return ForkBoot([&] {
        // The bench is built and destroyed inside this function, so it runs where its calls into
        // the core are allowed: in the machine's kernel or on the low stack.
        auto run = [&] {
            CoreBench bench(options);
            body(bench);
        };
        if (options.on_machine) {
            sim::MachineConfig config;
            config.seed = options.seed;
            config.memory_bytes = options.machine_memory_bytes;
            sim::Boot(config);
            const sim::RunResult r = sim::CallInKernel(run);
            // An early end of the kernel call would otherwise go unnoticed, as the body may not
            // have reached its checks.
            if (r != sim::RunResult::kDone) ADD_FAILURE() << "the boot ended with " << sim::RunResultName(r);
            sim::Halt();
        } else {
            RunOnLowStack(run);
        }
    });
}

// Ends the process without destructors or exit handlers, as a sudden power loss would. Output is
// flushed first because SIGKILL discards whatever is still buffered.
void CrashBoot() {
    std::fflush(stdout);
    std::fflush(stderr);
    raise(SIGKILL);
    // Reached only if raise returns; 128 + 9 = 137 is the shell's code for a killed process.
    _exit(128 + SIGKILL);
}

}  // namespace zd::test
